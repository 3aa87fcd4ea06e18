// The layout of a directory of compiled modules that both the library and
// tessaro go by: tessaro's parent, as root, makes the children's own
// subdirectory before they start. Header only and free of the library's
// other units, so that tessaro compiles it in.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane {

// The directory and the subdirectories of users, made when missing.
inline constexpr mode_t kCacheDirMode = 0755;

// Where a process that can't write the directory (it belongs to root, the
// process runs as another user) keeps its own entries: "user-UID" in it.
inline std::string user_dir_name(uid_t uid) { return "user-" + std::to_string(uid); }

}  // namespace corvane
