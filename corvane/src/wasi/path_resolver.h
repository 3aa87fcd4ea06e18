// Confined resolution of guest paths. Every lookup starts at a directory
// descriptor and goes through openat2(2) with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, so neither "..", absolute paths, symlinks nor /proc
// links can leave that directory. No host path is ever built from guest text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "wasi/os.h"
#include "wasi/types.h"

namespace corvane::wasi {

// Checks a guest path: not empty, no NUL byte, valid UTF-8, relative.
Errno check_guest_path(std::string_view path);

// openat2 beneath `base`; `flags` are open(2) flags (O_NOFOLLOW keeps the last
// component from being followed). Escapes answer EPERM.
Errno open_beneath(int base, std::string_view path, int flags, mode_t mode, UniqueFd &out);

// The directory that holds the last component of a path, and its name.
struct ParentAndName {
  UniqueFd owned;   // the parent when it is not `base` itself
  int base = -1;
  std::string name;  // one component, never empty, no slash
  bool trailing_slash = false;
  int dir() const { return owned.valid() ? owned.get() : base; }
};

// Resolves everything but the last component beneath `base`. A last
// component ".." is accepted only when it stays beneath `base`.
Errno resolve_parent(int base, std::string_view path, ParentAndName &out);

// stat of a path beneath `base`, following the last symlink or not.
Errno stat_beneath(int base, std::string_view path, bool follow, struct stat &st);

// utimensat on a path beneath `base`.
Errno set_times_beneath(int base, std::string_view path, bool follow, const struct timespec times[2]);

}  // namespace corvane::wasi
