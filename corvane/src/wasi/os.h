// The host side of the WASI host: errno translation and stat conversion.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include "wasi/types.h"
#include "base/unique_fd.h"

namespace corvane::wasi {

// The WASI code for a host errno value.
Errno from_host_errno(int err);
inline Errno last_errno() { return from_host_errno(errno); }

Filetype filetype_of_mode(mode_t mode);
Filestat filestat_of(const struct stat &st);

}  // namespace corvane::wasi
