// The cache directory: making it, writing and evicting its files.
#include "cache/cache_dir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "temp_dir.h"

// When set, the next directory made (by mkdir or mkdirat) is replaced with a
// symbolic link to this path as soon as it exists.
std::string swap_made_dir_for;

namespace {

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void swap(int at, const char *path) {
  if (swap_made_dir_for.empty()) return;
  std::string target = std::exchange(swap_made_dir_for, "");
  if (::unlinkat(at, path, AT_REMOVEDIR) == 0) {
    ASSERT_EQ(::symlinkat(target.c_str(), at, path), 0);
  }
}

}  // namespace

extern "C" int mkdir(const char *path, mode_t mode) {
  static auto next = real<int (*)(const char *, mode_t)>("mkdir");
  int rc = next(path, mode);
  if (rc == 0) swap(AT_FDCWD, path);
  return rc;
}

extern "C" int mkdirat(int at, const char *path, mode_t mode) {
  static auto next = real<int (*)(int, const char *, mode_t)>("mkdirat");
  int rc = next(at, path, mode);
  if (rc == 0) swap(at, path);
  return rc;
}

namespace corvane {
namespace {

namespace fs = std::filesystem;

void age(const std::string &path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

std::set<std::string> names(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(CacheDirEviction, RemovesTheLeastRecentlyUsedBeyondTheBound) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string kb(1000, 'x');
  // name, age in seconds
  const std::pair<const char *, int> files[] = {{"e-old", 500}, {"e-mid", 300}, {"e-new", 100},
                                                {"e-kept", 900}, {"other", 1000}, {".tmp.e-x.1.0", 7200},
                                                {".tmp.e-y.1.0", 10}};
  for (auto [name, seconds] : files) {
    tmp.write(name, kb);
    age(tmp.file(name), seconds);
  }
  Result<CacheDir> dir = CacheDir::open(tmp.path().string(), 0755);
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_TRUE(dir->writable());

  dir->touch("e-mid");  // used just now: newest
  dir->evict(2500, "e-kept", [](const std::string &n) { return n.rfind("e-", 0) == 0; });
  // e-kept, e-mid and e-new count 3000 bytes: e-new goes before e-mid, which was used last.
  EXPECT_EQ(names(tmp.path().string()), (std::set<std::string>{"e-kept", "e-mid", "other", ".tmp.e-y.1.0"}));
}

TEST(CacheDirReplace, WritesWholeFilesWithTheirMode) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  Result<CacheDir> dir = CacheDir::open(tmp.file("made/below"), 0700);
  ASSERT_TRUE(dir.ok()) << dir.error();
  const unsigned char a[] = {'a', 'b'}, b[] = {'c'};
  const std::span<const unsigned char> parts[] = {a, b};
  ASSERT_TRUE(dir->replace("f", parts, 0640).ok());
  ASSERT_TRUE(dir->replace("f", parts, 0640).ok());
  Result<std::optional<FileContents>> read = dir->read("f");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>((*read)->data()), (*read)->size()), "abc");
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("made/below/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(tmp.file("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(names(tmp.file("made/below")), (std::set<std::string>{"f"}));
  Result<std::optional<FileContents>> absent = dir->read("none");
  EXPECT_TRUE(absent.ok() && !absent->has_value());
}

TEST(CacheDirCreation, ALinkSwappedInAsADirectoryIsMadeChangesNothingItPointsTo) {
  // Another user who can write the parent replaces the directory with a link
  // to a file right after it is made.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string victim = tmp.write("victim", "secret");
  ::chmod(victim.c_str(), 0600);
  swap_made_dir_for = victim;
  (void)CacheDir::open(tmp.file("made/cache"), 0755);
  swap_made_dir_for.clear();
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(tmp.file("made")));  // the swap did happen
}

}  // namespace
}  // namespace corvane
