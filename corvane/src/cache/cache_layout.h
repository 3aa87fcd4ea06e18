// The layout of a directory of compiled modules that both the library and
// tessaro go by: tessaro's parent, as root, makes the children's own
// subdirectory before they start. Header only and free of the library's
// other units, so that tessaro compiles it in (and free of the C++ library,
// whose inline statics would keep mod_tessaro.so from being unloaded at a
// restart).
#pragma once

#include <sys/types.h>

namespace corvane {

// The directory and the subdirectories of users, made when missing.
constexpr mode_t kCacheDirMode = 0755;

struct UserDirName {
  char text[sizeof "user-" + 20];
};

// Where a process that can't write the directory (it belongs to root, the
// process runs as another user) keeps its own entries: "user-UID" in it.
constexpr UserDirName user_dir_name(uid_t uid) {
  UserDirName name{"user-"};
  char digits[20];
  int count = 0;
  unsigned long long rest = uid;
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  for (int i = 0; i < count; ++i) name.text[5 + i] = digits[count - 1 - i];
  return name;
}

}  // namespace corvane
