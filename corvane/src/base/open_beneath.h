// Opening a path beneath a directory, resolved by the kernel (openat2 with
// RESOLVE_BENEATH): neither "..", an absolute or escaping symbolic link nor
// /proc's magic links lead out of it.
#pragma once

#include <sys/types.h>

namespace corvane {

// The new descriptor (close-on-exec), or -1 with errno; EXDEV: the path leads
// out. `mode` counts only where `flags` create a file. Tried again after
// EINTR, and a few times after EAGAIN (a concurrent rename on the host).
int openat_beneath(int base, const char *path, int flags, mode_t mode = 0);

}  // namespace corvane
