// Writing a whole block to a descriptor.
#pragma once

#include <cstddef>

namespace corvane {

// Writes all `count` bytes, again after EINTR and short writes: 0, or the
// errno of the write that failed (EIO when one wrote nothing).
int write_all(int fd, const void *bytes, std::size_t count);

}  // namespace corvane
