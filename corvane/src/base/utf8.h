// UTF-8 validation of byte strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// Length of the leading valid UTF-8 run; error_len is the length of the invalid
// sequence that follows, or 0 when the text ends inside an incomplete one.
struct Utf8Check {
  bool valid;
  std::size_t valid_up_to;
  std::size_t error_len;
};
Utf8Check check_utf8(std::string_view bytes);

}  // namespace corvane
