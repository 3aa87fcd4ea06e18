#include "base/errno_text.h"

#include <cstring>

namespace corvane {

std::string errno_text(int error) {
  char buf[256];
  // The GNU strerror_r: the text, in buf or a static string.
  return strerror_r(error, buf, sizeof buf);
}

std::string os_error_text(int error) { return errno_text(error) + " (os error " + std::to_string(error) + ")"; }

}  // namespace corvane
