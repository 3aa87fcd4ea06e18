// A guest's argument list or environment as the guest receives it: entries
// each followed by one NUL byte, packed one after another in one block.
// Execution contexts build theirs in place and WASI contexts read them from
// there, so entries are copied once on their way in and once into the guest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/result.h"

namespace corvane {

class StringList {
 public:
  // `what` names the list in the messages of refused entries.
  explicit StringList(const char *what) : what_(what) {}
  StringList(const StringList &) = delete;
  StringList &operator=(const StringList &) = delete;
  ~StringList() { std::free(data_); }

  // Appends one entry made of the parts (an environment entry is name, "=",
  // value). Refused, leaving the list as it was, when the list would outgrow
  // its 32-bit count or sizes.
  Result<void> append(std::string_view first, std::string_view second = {}, std::string_view third = {});
  // Room for this many bytes of entries in all, so that appends up to there
  // do not allocate.
  void reserve(std::size_t bytes);

  uint32_t count() const { return count_; }
  std::string_view bytes() const { return {data_, size_}; }  // with the NUL bytes

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  uint32_t count_ = 0;
  const char *what_;
};

}  // namespace corvane
