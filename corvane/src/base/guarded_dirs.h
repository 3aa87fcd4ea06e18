// Directories no guest may reach through a preopened directory: /proc (the
// process's own memory is a file there) and the directory of compiled
// modules (native code, and the key that vouches for it). A preopen that is
// one of them, lies inside one, or holds one beneath it is refused.
#pragma once

#include <string>

#include "base/result.h"

namespace corvane {

// The directory of compiled modules now; "" for none.
void guard_cache_dir(const std::string &dir);

// Checks an opened host directory; the error says what it would expose.
Result<void> check_preopen(int dir_fd);

}  // namespace corvane
