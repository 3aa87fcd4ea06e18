/*
 * Repeats write(2), moving past the bytes taken each time, until none are left.
 */
#include "base/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace corvane {

int write_all(int fd, const void *bytes, std::size_t count) {
  const char *p = static_cast<const char *>(bytes);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return EIO;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace corvane
