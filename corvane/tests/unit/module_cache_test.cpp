// Compiled modules kept on disk: entries used, refused and rewritten.
#include "cache/module_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <nettle/umac.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/build_id.h"
#include "stderr_capture.h"
#include "temp_dir.h"
#include "engine/wasm_engine.h"
#include "registry/module.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Different constants give different contents and so different cache entries. Constants with
// equally many digits give texts of equal length, which the tests that rewrite a file in place
// rely on.
std::string module_text(int constant) {
  return "(module (func (export \"_start\") (drop (i32.const " + std::to_string(constant) + "))))";
}

// A module large enough to be compiled on several threads.
std::string many_functions(int count) {
  // Each function adds its own index, and its text takes at least 70 bytes, so the count also sets
  // the file size: 3000 functions make more than 200,000 bytes.
  std::string text = "(module";
  for (int i = 0; i < count; ++i)
    text += " (func (param i32) (result i32) (i32.add (local.get 0) (i32.const " + std::to_string(i) + ")))";
  return text + " (func (export \"_start\")))";
}

// What one load did. A failed load also reports from_cache as false, so tests that expect a fresh
// compile check ok as well.
struct Load {
  bool ok;
  bool from_cache;
  std::string stderr_text;
};

// A file that can't be opened gives an empty vector, not an error.
std::vector<char> bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The file's size decides whether the engine compiles in parallel, so a test of the threads needs
// a large file.
EnginePtr engine_for(const std::string &path) {
  return create_engine({.parallel = compiles_in_parallel(fs::file_size(path))});
}

// Compiles through the cache while stderr is captured. The module lives only inside the lambda, so
// it is released before load returns and just the flags and the messages remain.
Load load(const std::string &path) {
  Load out{false, false, ""};
  out.stderr_text = stderr_of([&] {
    Result<CompiledModule> m = compile_with_cache(bytes_of(path), path);
    out.ok = m.ok() && m->runnable != nullptr;
    out.from_cache = m.ok() && m->from_cache;
  });
  return out;
}

// The compiled modules in a directory (not its key or subdirectories).
std::vector<std::string> entries(const std::string &dir) {
  // An entry's name is exactly 64 lowercase hex digits. That also leaves out the records, whose
  // names go on with ".file", and the ".real" files that some cases make.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos) names.push_back(name);
  }
  return names;
}

// Counts newlines, so a last line without one is not counted.
int count_lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

void make_dir(const std::string &dir, mode_t mode);

// Gives each test a cache directory of its own. The setting is process-wide, so TearDown replaces
// it before tmp is destroyed; otherwise the next test could start with this test's path.
class ModuleCache : public ::testing::Test {
 protected:
  void SetUp() override { set_module_cache_dir(cache_dir()); }
  void TearDown() override { set_module_cache_dir(""); }
  std::string cache_dir() const { return tmp.file("cache"); }
  // EXPECT is used because ASSERT can't return from a function with a result. With no entry the
  // path is empty; with several it is the first one listed.
  std::string only_entry() const {
    std::vector<std::string> names = entries(cache_dir());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : cache_dir() + "/" + names[0];
  }
  TempDir tmp;
};

TEST_F(ModuleCache, SecondLoadUsesTheEntryAndAChangedFileIsCompiled) {
  std::string path = tmp.write("m.wat", module_text(1));
  // The two initializers run from left to right, so the first load fills the cache before the
  // second one looks.
  Load first = load(path), second = load(path);
  EXPECT_TRUE(first.ok && second.ok);
  EXPECT_FALSE(first.from_cache);
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(first.stderr_text + second.stderr_text, "");
  struct stat st;
  // SetUp only names the directory; the first load made it. The mask 07777 drops the file type
  // bits and keeps the permission bits.
  ASSERT_EQ(::stat(cache_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(only_entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The path stays the same and only the text changes. The first load must therefore miss and the
  // second hit, while the entry for the old text stays, which makes two.
  tmp.write("m.wat", module_text(2));
  EXPECT_FALSE(load(path).from_cache);
  EXPECT_TRUE(load(path).from_cache);
  EXPECT_EQ(entries(cache_dir()).size(), 2u);
}

TEST_F(ModuleCache, CompileErrorsAreUnchangedAndNotStored) {
  std::string path = tmp.write("bad.wat", "(module (func (export \"_start\") (i32.add)))");
  // The same bytes compiled without the cache give the error to compare with, so the test doesn't
  // depend on the engine's wording. The module is refused because i32.add has no operands.
  EnginePtr engine = engine_for(path);
  Result<CompiledModule> cached = compile_with_cache(bytes_of(path), path);
  Result<ModulePtr> plain = compile_module_bytes(engine.get(), bytes_of(path), path);
  ASSERT_FALSE(cached.ok());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(cached.error(), plain.error());
  EXPECT_TRUE(entries(cache_dir()).empty());
}

TEST_F(ModuleCache, AModuleThePoolRefusesIsLoadedOnTheOtherEngineWithoutWarning) {
  std::string path = std::string(CORVANE_FIXTURE_DIR) + "/five_memories.wat";
  // The first round starts with an empty cache and the second finds what the first left; both must
  // load without a message, and together they leave one entry.
  for (int i = 0; i < 2; ++i) {
    std::string err = stderr_of([&] {
      Result<CompiledModule> runnable = compile_with_cache(bytes_of(path), path);
      EXPECT_TRUE(runnable.ok()) << runnable.error();
    });
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(entries(cache_dir()).size(), 1u);
}

// One way to damage a stored entry: spoil gets the entry's path and may change its bytes, mode,
// owner or kind of file, and reason is a part of the warning that must follow.
struct BadEntry {
  const char *name;
  std::function<void(const std::string &entry)> spoil;
  const char *reason;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const BadEntry &c, std::ostream *os) { *os << c.name; }

// Replaces a file by an edited copy. The mode is always 0644 afterwards, whatever it was, so a
// caller that needs another, as for the key, must set it again.
void rewrite(const std::string &path, const std::function<void(std::string &)> &edit) {
  std::string bytes;
  {
    // The inner scope closes the input before the file is removed and written anew.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  edit(bytes);
  fs::remove(path);  // a new file: the entry is mode 0644, not writable here
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0644);
}

// An entry's trailer (after the engine's code): its size, and where its
// format, module key, nonce and authentication code are within it.
constexpr std::size_t kTrailerSize = 88, kFormatAt = 8, kKeyAt = 24, kNonceAt = 56, kMacAt = 72;

// Combines the cache fixture with a parameter, so that each case starts with its own empty cache.
class SpoiledEntry : public ModuleCache, public ::testing::WithParamInterface<BadEntry> {};

// Searches within the name, so "ParentOwnedByAnotherUser" counts too. A new case that calls chown
// needs this text in its name to be skipped without root.
bool needs_root(const char *name) { return std::string(name).find("OwnedByAnotherUser") != std::string::npos; }

// Three loads per case: the first stores the entry, which is then spoiled; the second must
// compile, warn once and replace it; the third must find the replacement and say nothing.
TEST_P(SpoiledEntry, IsCompiledAfreshWithOneWarningAndRewritten) {
  if (needs_root(GetParam().name) && ::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  std::string path = tmp.write("m.wat", module_text(7));
  ASSERT_FALSE(load(path).from_cache);
  std::string entry = only_entry();
  GetParam().spoil(entry);

  Load spoiled = load(path);
  EXPECT_TRUE(spoiled.ok);
  EXPECT_FALSE(spoiled.from_cache);
  EXPECT_EQ(count_lines(spoiled.stderr_text), 1) << spoiled.stderr_text;
  // rfind with position 0 can match only at the start, so this checks that the warning begins with
  // exactly this text, naming both the entry and the module file.
  EXPECT_EQ(spoiled.stderr_text.rfind("WARNING! Module cache: ignoring `" + entry + "` (for `" + path + "`): ", 0), 0u)
      << spoiled.stderr_text;
  EXPECT_NE(spoiled.stderr_text.find(GetParam().reason), std::string::npos) << spoiled.stderr_text;

  // A silent hit shows that the replacement has sound bytes and also the right owner, mode and
  // kind of file, as each of these is refused in some case below.
  Load again = load(path);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SpoiledEntry,
    ::testing::Values(
        BadEntry{"CodeByteFlipped",
                 [](const std::string &e) { rewrite(e, [](std::string &b) { b[b.size() / 2] ^= 0x5a; }); },
                 "its authentication code does not match"},
        BadEntry{"CutInHalf", [](const std::string &e) { rewrite(e, [](std::string &b) { b.resize(b.size() / 2); }); },
                 "it is truncated"},
        BadEntry{"CutInsideTheHeader", [](const std::string &e) { rewrite(e, [](std::string &b) { b.resize(20); }); },
                 "it is truncated"},
        BadEntry{"Empty", [](const std::string &e) { rewrite(e, [](std::string &b) { b.clear(); }); },
                 "it is truncated"},
        BadEntry{"TrailerOfAnotherFormat",
                 [](const std::string &e) {
                   // The byte lies 80 before the end of the file (88 - 8), the first of the format
                   // field. The code and the size before it stay intact, so the expected reason is
                   // the format.
                   rewrite(e, [](std::string &b) { b[b.size() - kTrailerSize + kFormatAt] ^= 0x10; });
                 },
                 "not an entry of this format"},
        BadEntry{"NotAnEntry", [](const std::string &e) { rewrite(e, [](std::string &b) { b.assign(200, 'x'); }); },
                 "not an entry of this format"},
        BadEntry{"CodeStartOverwritten",
                 [](const std::string &e) { rewrite(e, [](std::string &b) { b.replace(0, 8, "garbage!"); }); },
                 "its authentication code does not match"},
        BadEntry{"WritableByOthers", [](const std::string &e) { ::chmod(e.c_str(), 0666); },
                 "writable by group or others"},
        BadEntry{"OwnedByAnotherUser", [](const std::string &e) { ASSERT_EQ(::chown(e.c_str(), 54321, 54321), 0); },
                 "owned by another user"},
        BadEntry{"SymbolicLink",
                 [](const std::string &e) {
                   // The link leads to the untouched entry under a new name. Its bytes, owner and
                   // mode are all still good, so being a link is the only ground for refusing it.
                   fs::rename(e, e + ".real");
                   fs::create_symlink(e + ".real", e);
                 },
                 "symbolic link"}),
    [](const auto &info) { return std::string(info.param.name); });

// One way for a cache directory to be unacceptable. When make runs, base exists and dir doesn't;
// reason is a part of the expected warning.
struct BadDir {
  const char *name;
  // Makes `dir` (a path under `base`) an unsafe cache directory.
  std::function<void(const std::string &base, const std::string &dir)> make;
  const char *reason;
};
void PrintTo(const BadDir &c, std::ostream *os) { *os << c.name; }

// Not derived from ModuleCache, because the directory has to be spoiled before it is set as the
// cache.
class UnsafeDir : public ::testing::TestWithParam<BadDir> {
 protected:
  void TearDown() override { set_module_cache_dir(""); }
  TempDir tmp;
};

TEST_P(UnsafeDir, IsNotUsedAndWarnedAboutOnce) {
  if (needs_root(GetParam().name) && ::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  std::string base = tmp.file("base"), dir = base + "/cache";
  // The order matters: the base is made, the case spoils it or the directory, and only then is the
  // path set, so the fault is there from the first look.
  fs::create_directory(base);
  GetParam().make(base, dir);
  set_module_cache_dir(dir);
  std::string path = tmp.write("m.wat", module_text(3));
  std::string text;
  // The warnings of three loads are gathered and must come to one line in all: the refusal is
  // remembered, while every load still compiles its module.
  for (int i = 0; i < 3; ++i) {
    Load l = load(path);
    EXPECT_TRUE(l.ok);
    EXPECT_FALSE(l.from_cache);
    text += l.stderr_text;
  }
  EXPECT_EQ(count_lines(text), 1) << text;
  EXPECT_EQ(text.rfind("WARNING! Module cache: not using `" + dir + "`: ", 0), 0u) << text;
  EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
  EXPECT_NE(text.find("; modules are compiled afresh\n"), std::string::npos) << text;
  std::error_code ec;
  // Nothing may have been written into the refused directory. The regular file has no contents to
  // list, and the symbolic link is left out explicitly because is_directory follows links. The
  // error_code overloads report failures without throwing.
  if (fs::is_directory(dir, ec) && !fs::is_symlink(dir, ec)) {
    EXPECT_TRUE(fs::is_empty(dir, ec));
  }
}

// The umask limits the mode that create_directory gives, so chmod sets the exact bits, including
// the group and other write bits and the sticky bit that some cases need.
void make_dir(const std::string &dir, mode_t mode) {
  fs::create_directory(dir);
  ::chmod(dir.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, UnsafeDir,
    ::testing::Values(
        BadDir{"GroupWritable", [](const std::string &, const std::string &d) { make_dir(d, 0775); },
               "it is writable by group or others"},
        BadDir{"OthersWritable", [](const std::string &, const std::string &d) { make_dir(d, 0757); },
               "it is writable by group or others"},
        BadDir{"OwnedByAnotherUser",
               [](const std::string &, const std::string &d) {
                 // Mode 0755 is acceptable by itself, which leaves the owner as the only fault.
                 make_dir(d, 0755);
                 ASSERT_EQ(::chown(d.c_str(), 54321, 54321), 0);
               },
               "it is owned by another user (uid 54321)"},
        BadDir{"SymbolicLink",
               [](const std::string &b, const std::string &d) {
                 // The link's target is a directory that would be accepted under its own name, so
                 // only the link can cause the refusal.
                 make_dir(b + "/real", 0755);
                 fs::create_directory_symlink(b + "/real", d);
               },
               "it is a symbolic link"},
        BadDir{"RegularFile", [](const std::string &, const std::string &d) { std::ofstream(d) << "x"; },
               "it is not a directory"},
        BadDir{"ParentWritableByOthers",
               [](const std::string &b, const std::string &d) {
                 ::chmod(b.c_str(), 0777);
                 // The directory itself is fine. Its parent has mode 0777 without the sticky bit,
                 // so any user could rename the directory and put another in its place.
                 make_dir(d, 0755);
               },
               "is writable by group or others"},
        BadDir{"ParentOwnedByAnotherUser",
               [](const std::string &b, const std::string &d) {
                 make_dir(d, 0755);
                 // Only the parent changes hands; the cache directory keeps the test's user as its
                 // owner.
                 ASSERT_EQ(::chown(b.c_str(), 54321, 54321), 0);
               },
               "is owned by another user"}),
    [](const auto &info) { return std::string(info.param.name); });

// In a sticky directory only a file's owner, the directory's owner or root may rename or delete
// it. Others can thus write to the parent but can't replace the cache directory, unlike in the
// ParentWritableByOthers case.
TEST_F(ModuleCache, AStickyParentSuchAsTmpIsAccepted) {
  std::string base = tmp.file("sticky");
  make_dir(base, 01777);
  set_module_cache_dir(base + "/cache");
  std::string path = tmp.write("m.wat", module_text(4));
  EXPECT_FALSE(load(path).from_cache);
  Load again = load(path);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.stderr_text, "");
}

TEST_F(ModuleCache, AnEntryOnAFileSystemMountedNoexecIsReadInstead) {
  // The engine can't map such an entry as code.
  std::string mount = tmp.file("noexec");
  fs::create_directory(mount);
  // Mounting needs privileges that an ordinary test run lacks, so a failure skips the test instead
  // of failing it.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", MS_NOEXEC, "size=16m") != 0)
    GTEST_SKIP() << "can't mount a file system here: " << std::strerror(errno);
  set_module_cache_dir(mount + "/cache");
  std::string path = tmp.write("m.wat", module_text(5));
  // The second load must hit without a warning although the file system forbids executable
  // mappings.
  Load first = load(path), second = load(path);
  // The setting leaves the mount before it is detached. MNT_DETACH works even while files there
  // are still in use, and the checks come afterwards so that the mount is taken down first.
  set_module_cache_dir("");
  ::umount2(mount.c_str(), MNT_DETACH);
  EXPECT_TRUE(first.ok && second.ok);
  EXPECT_FALSE(first.from_cache);
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(first.stderr_text + second.stderr_text, "");
}

TEST_F(ModuleCache, ProcessesFillingItAtOnceLeaveValidEntries) {
  std::vector<std::string> paths;
  // The modules have 200 to 203 functions, so their contents differ and they need four separate
  // entries.
  for (int i = 0; i < 4; ++i) paths.push_back(tmp.write("m" + std::to_string(i) + ".wat", many_functions(200 + i)));
  std::vector<pid_t> children;
  for (int c = 0; c < 8; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit in every case, so the fixture's destructors and GoogleTest's
    // reporting run only in the parent. Its result travels in the exit status.
    if (pid == 0) {
      bool ok = true;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // Each child starts at a different place: child 5 takes m1, m2, m3, m0. Children 1 and 5
        // thus begin with the same module and compete for one entry while others fill the rest.
        const std::string &path = paths[(i + c) % paths.size()];
        // The compile stands before the && so that it runs even after an earlier failure; with the
        // operands swapped, the remaining modules would be skipped.
        ok = compile_with_cache(bytes_of(path), path).ok() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(entries(cache_dir()).size(), paths.size());  // no temporary file left
  // The parent has compiled none of these modules, so a hit must come from an entry that a child
  // wrote, and a damaged one would show up as a warning.
  for (const std::string &path : paths) {
    Load l = load(path);
    EXPECT_TRUE(l.from_cache) << path;
    EXPECT_EQ(l.stderr_text, "");
  }
}

// Root fills the shared directory, then a child that has given up root loads root's module and one
// of its own. It must use root's entry and store its own in the subdirectory named for its user.
TEST_F(ModuleCache, AnotherUserReadsRootsEntriesAndKeepsItsOwnBeneath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The number that Linux systems customarily give to the unprivileged user.
  const uid_t nobody = 65534;
  ::chmod(tmp.path().c_str(), 0755);
  std::string by_root = tmp.write("root.wat", module_text(11)), by_user = tmp.write("user.wat", module_text(12));
  // This must come before the fork: it makes the directory, stores root's entry and leaves the key
  // in this process for the child to inherit.
  ASSERT_FALSE(load(by_root).from_cache);  // root's entry
  std::string own = cache_dir() + "/" + user_dir_name(nobody).text;
  // Root makes the subdirectory and hands it over, because the user can't create anything in
  // root's directory of mode 0755.
  make_dir(own, 0755);
  ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    // The key came with the fork, as Apache's children get it.
    Load a = load(by_root), b = load(by_user), c = load(by_user);
    // Each failed check sets a bit of its own in the exit status, since a failed EXPECT in the
    // child would not reach the parent's report. A status of 5, for instance, is 1 | 4: neither
    // load a nor load c came from the cache.
    int code = (a.from_cache ? 0 : 1) | (!b.from_cache && b.ok ? 0 : 2) | (c.from_cache ? 0 : 4) |
               (a.stderr_text + b.stderr_text + c.stderr_text == "" ? 0 : 8);
    // Root's entry is mapped; this user's own, which whatever else runs as
    // this user could change under a mapping, is read.
    const std::string settings = compiled_code_settings(memory_reservation_for(0));
    // Asks the cache directly, because the compiled module doesn't show how its code was obtained:
    // a mapped entry gives a file name and no bytes, one that was read gives bytes and no file
    // name.
    CachedModule root_entry = look_up_module(bytes_of(by_root), by_root, settings);
    CachedModule own_entry = look_up_module(bytes_of(by_user), by_user, settings);
    code |= (root_entry.has_code() && !root_entry.code_file().empty() && root_entry.code().empty()) ? 0 : 32;
    code |= (own_entry.has_code() && own_entry.code_file().empty() && !own_entry.code().empty()) ? 0 : 64;
    // Set anew by this user, the directory is unusable: its key is root's.
    set_module_cache_dir(cache_dir());
    // With the inherited key gone, the child would have to open root's key file, which it may not
    // read. The module must still load, compiled afresh and with one warning.
    Load d = load(by_root);
    code |= (d.ok && !d.from_cache && count_lines(d.stderr_text) == 1 &&
             d.stderr_text.find("Permission denied") != std::string::npos)
                ? 0
                : 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The listing doesn't descend into subdirectories, so each directory is counted by itself: the
  // user's module in its own, root's in the shared one.
  EXPECT_EQ(entries(own).size(), 1u);
  EXPECT_EQ(entries(cache_dir()).size(), 1u);
}

// Like bytes_of, but gives a string, whose substr and replace serve to cut and splice entries.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ModuleCache, AnEntryForgedWithAnotherKeyIsRefused) {
  // What anyone can make: module a's code compiled into a cache of one's
  // own, its trailer naming module b, its code authenticated with that
  // cache's key; then written over b's entry.
  std::string a = tmp.write("a.wat", module_text(21)), b = tmp.write("b.wat", module_text(22));
  // The genuine entry for b is needed twice: its module key is copied into the forgery, and its
  // file is the one overwritten.
  ASSERT_FALSE(load(b).from_cache);
  std::string entry_b = only_entry();
  std::string own = tmp.file("own");
  // Another directory gets a secret of its own, which is the only thing that will set the forgery
  // apart from a genuine entry.
  set_module_cache_dir(own);
  ASSERT_FALSE(load(a).from_cache);
  std::string forged = file_bytes(own + "/" + entries(own).at(0));
  std::string secret = file_bytes(own + "/key");
  // The trailer is the last 88 bytes; everything before this offset is the engine's code. The
  // offset therefore serves below as the length of the code too.
  const std::size_t trailer = forged.size() - kTrailerSize;
  std::string b_bytes = file_bytes(entry_b);
  // Puts b's 32-byte module key at bytes 24 to 55 of the trailer, just before the nonce. The
  // forgery now claims to be b's code, so a check of the module key alone would accept it.
  forged.replace(trailer + kKeyAt, 32, b_bytes.substr(b_bytes.size() - kTrailerSize + kKeyAt, 32));
  std::string unsigned_trailer = forged.substr(trailer);
  // The code can't cover itself, so its field, the last 16 bytes of the trailer (72 + 16 = 88),
  // counts as zeros while it is computed.
  unsigned_trailer.replace(kMacAt, 16, std::string(16, '\0'));
  // The entries' MAC key, as the cache draws it from its directory's secret.
  std::string purpose = "corvane module cache entries\n" + secret;
  // SHA-256 gives 32 bytes, of which umac128_set_key uses the first 16 as its key.
  uint8_t derived[SHA256_DIGEST_SIZE];
  struct sha256_ctx sha;
  sha256_init(&sha);
  sha256_update(&sha, purpose.size(), reinterpret_cast<const uint8_t *>(purpose.data()));
  sha256_digest(&sha, sizeof derived, derived);
  struct umac128_ctx ctx;
  umac128_set_key(&ctx, derived);
  // The nonce is the one already in the trailer, bytes 56 to 71. It must be set before the digest
  // is taken, as it enters into the result.
  umac128_set_nonce(&ctx, 16, reinterpret_cast<const uint8_t *>(unsigned_trailer.data() + kNonceAt));
  // The code and the trailer are authenticated as one message in this order; the two updates have
  // the same effect as one over the joined bytes.
  umac128_update(&ctx, trailer, reinterpret_cast<const uint8_t *>(forged.data()));
  umac128_update(&ctx, unsigned_trailer.size(), reinterpret_cast<const uint8_t *>(unsigned_trailer.data()));
  uint8_t mac[16];
  umac128_digest(&ctx, sizeof mac, mac);
  forged.replace(trailer + kMacAt, 16, reinterpret_cast<const char *>(mac), 16);
  // The file gets mode 0644 and stays owned by this user, so neither its permissions nor its owner
  // can be the reason for the refusal.
  rewrite(entry_b, [&](std::string &bytes) { bytes = forged; });

  // Returns to the first cache, whose secret differs from the one that the forgery was made with.
  set_module_cache_dir(cache_dir());
  Load l = load(b);
  EXPECT_TRUE(l.ok);
  EXPECT_FALSE(l.from_cache);
  EXPECT_EQ(count_lines(l.stderr_text), 1) << l.stderr_text;
  EXPECT_NE(l.stderr_text.find("`" + entry_b + "` (for `" + b + "`): its authentication code does not match"),
            std::string::npos)
      << l.stderr_text;
  EXPECT_TRUE(load(b).from_cache);  // rewritten with b's own code
}

// A file is recorded once nothing can change it without changing its
// times: the coarse real-time clock, which stamps files, has passed them.
void wait_until_settled(const std::string &path) {
  // The change time is the one compared because no call can set it, unlike the modification time
  // that utimensat can put back.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // The clock must be strictly later. At an equal time another change could still fall in the
    // same tick and leave the same stamp.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      break;
    ::usleep(1000);
  }
}

// The records of files in a directory: entries, named with a suffix, whose
// code is a module key.
std::vector<std::string> records(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The name is 64 digits plus the 5 characters of ".file", 69 in all. The size is a 32-byte
    // module key plus the 88-byte trailer, so 120 bytes.
    if (name.size() == 69 && name.substr(64) == ".file" && fs::file_size(e.path()) == kTrailerSize + 32)
      out.push_back(e.path().string());
  }
  return out;
}

// Loads the file the way the registry does: from its record when there is
// one, else read (and recorded when settled).
struct RecordedLoad {
  // A load served from a record reports all three as true. The file isn't read then, so from_cache
  // and settled are simply set, not measured.
  bool from_record;
  bool from_cache;
  bool settled;
};
RecordedLoad load_by_record(const std::string &path) {
  Result<OpenModuleFile> file = open_module_file(path);
  EXPECT_TRUE(file.ok());
  if (!file) return {};
  // Only the opened file's version and path are needed here, so a hit returns before any of the
  // contents are read.
  if (std::optional<CompiledModule> recorded = load_recorded(file->version, path)) return {true, true, true};
  Result<ModuleFile> bytes = read_module_file(*file, path);
  EXPECT_TRUE(bytes.ok());
  // The version is passed on only for a settled file; with a null pointer the module is still
  // compiled or found by its contents, but no record is made.
  Result<CompiledModule> m = compile_with_cache(bytes->bytes, path, 0, bytes->settled ? &bytes->version : nullptr);
  EXPECT_TRUE(m.ok());
  return {false, m.ok() && m->from_cache, bytes->settled};
}

// One change between two loads, with the route the second load must take: from the record, from
// the entry after reading the file, or, with both flags false, by compiling.
struct FileChange {
  const char *name;
  // Changes module `path` (or its record, in `dir`) after its first load;
  // `other` is another module, loaded too.
  std::function<void(const std::string &path, const std::string &other, const std::string &dir)> change;
  bool from_record;  // the next load's code comes from the record
  bool from_cache;   // ... or else from its entry, after reading the file
};
void PrintTo(const FileChange &c, std::ostream *os) { *os << c.name; }

class RecordedFile : public ModuleCache, public ::testing::WithParamInterface<FileChange> {};

TEST_P(RecordedFile, ServesTheUnchangedFileWithoutReadingItAndNothingElse) {
  std::string path = tmp.write("m.wat", module_text(31)), other = tmp.write("o.wat", module_text(32));
  // Both files must be older than the clock's current tick before they are read, or no record
  // would be written and the count of two below would fail.
  wait_until_settled(path);
  wait_until_settled(other);
  RecordedLoad first = load_by_record(path);
  ASSERT_TRUE(first.settled);
  ASSERT_FALSE(first.from_cache);
  // The other module is loaded too, so that the case which swaps the records has two valid ones to
  // exchange.
  ASSERT_FALSE(load_by_record(other).from_record);
  ASSERT_EQ(records(cache_dir()).size(), 2u);
  GetParam().change(path, other, cache_dir());
  // Records that no longer fit must be passed over in silence, unlike a spoiled entry, which
  // brings a warning.
  std::string err = stderr_of([&] {
    RecordedLoad next = load_by_record(path);
    EXPECT_EQ(next.from_record, GetParam().from_record);
    EXPECT_EQ(next.from_cache, GetParam().from_cache);
  });
  EXPECT_EQ(err, "");
}

// The same size and times, other bytes: written in place, times put back.
void rewrite_keeping_times(const std::string &path, const std::string &bytes) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file isn't truncated, so a shorter text would leave the old end in place and a longer one
  // would change the size.
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(st.st_size));
  // Opening with in as well as the implied out keeps the existing file and its inode, without
  // truncating it.
  std::ofstream(path, std::ios::binary | std::ios::in) << bytes;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Restores the access and modification times. The change time can't be restored and moves on,
  // which is what still tells this file from the recorded one.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordedFile,
    ::testing::Values(
        FileChange{"Unchanged", [](const std::string &, const std::string &, const std::string &) {}, true, true},
        FileChange{"SameSizeAndTimesOtherBytes",
                   [](const std::string &p, const std::string &, const std::string &) {
                     // 39 has as many digits as the 31 first loaded, so the sizes agree. The
                     // contents are new, so neither the record nor an entry may serve.
                     rewrite_keeping_times(p, module_text(39));
                   },
                   false, false},
        FileChange{"TimesPutBackAfterAChange",
                   [](const std::string &p, const std::string &, const std::string &) {
                     // The first bytes return in the end, with their modification time, but the
                     // change time has moved. The record no longer fits, yet once the file is read
                     // its contents lead to the old entry.
                     std::string bytes = file_bytes(p);
                     rewrite_keeping_times(p, module_text(39));
                     rewrite_keeping_times(p, bytes);
                   },
                   false, true},
        FileChange{"RecordsSwapped",
                   [](const std::string &, const std::string &, const std::string &d) {
                     std::vector<std::string> r = records(d);
                     // Both records are valid and made with this cache's key; each just sits under
                     // the other file's name. Accepting them would give m.wat the code of o.wat.
                     std::string a = file_bytes(r[0]), b = file_bytes(r[1]);
                     rewrite(r[0], [&](std::string &x) { x = b; });
                     rewrite(r[1], [&](std::string &x) { x = a; });
                   },
                   false, true},
        FileChange{"RecordSpoiled",
                   [](const std::string &, const std::string &, const std::string &d) {
                     // Byte 5 lies in the 32-byte module key at the start of the record, so a
                     // changed record could name a different entry.
                     for (const std::string &r : records(d)) rewrite(r, [](std::string &x) { x[5] ^= 1; });
                   },
                   false, true},
        FileChange{"EntryRemoved",
                   [](const std::string &, const std::string &, const std::string &d) {
                     // The records stay but point to entries that are gone, so the module has to
                     // be compiled again.
                     for (const std::string &e : entries(d)) fs::remove(d + "/" + e);
                   },
                   false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleCache, AFileWhoseTimesAreNotBeforeTheReadIsNotRecorded) {
  // Times at or after the read's start could be given again by a change
  // within the same tick of the clock.
  std::string path = tmp.write("m.wat", module_text(33));
  struct timespec later[2];
  ::clock_gettime(CLOCK_REALTIME, &later[0]);
  // An hour ahead is later than any moment at which this test can read the file, so the file can't
  // count as settled.
  later[0].tv_sec += 3600;
  later[1] = later[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  RecordedLoad first = load_by_record(path);
  EXPECT_FALSE(first.settled);
  EXPECT_TRUE(records(cache_dir()).empty());
  // Only the record is missing: the entry was stored all the same, and the second load finds it
  // after reading the file again.
  RecordedLoad second = load_by_record(path);
  EXPECT_FALSE(second.from_record);
  EXPECT_TRUE(second.from_cache);
}

// One way to spoil the directory's key file; reason is a part of the warning that must name the
// key.
struct BadKey {
  const char *name;
  std::function<void(const std::string &key)> spoil;
  const char *reason;
};
void PrintTo(const BadKey &c, std::ostream *os) { *os << c.name; }

class SpoiledKey : public ModuleCache, public ::testing::WithParamInterface<BadKey> {};

TEST_P(SpoiledKey, LeavesTheDirectoryUnusedWithOneWarning) {
  if (needs_root(GetParam().name) && ::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  std::string path = tmp.write("m.wat", module_text(8));
  ASSERT_FALSE(load(path).from_cache);
  std::string key = cache_dir() + "/key";
  GetParam().spoil(key);
  // Setting the same directory again makes the cache look at its key file anew; the key this
  // process already holds would otherwise hide the change.
  set_module_cache_dir(cache_dir());
  std::string text;
  // Two loads must give one warning between them and no hit, although the entry from the first
  // load is still there unchanged.
  for (int i = 0; i < 2; ++i) {
    Load l = load(path);
    EXPECT_TRUE(l.ok);
    EXPECT_FALSE(l.from_cache);
    text += l.stderr_text;
  }
  EXPECT_EQ(count_lines(text), 1) << text;
  EXPECT_EQ(text.rfind("WARNING! Module cache: not using `" + cache_dir() + "`: its key `" + key + "` ", 0), 0u)
      << text;
  EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SpoiledKey,
    ::testing::Values(
        BadKey{"OpenToGroup", [](const std::string &k) { ::chmod(k.c_str(), 0640); }, "it is open to group or others"},
        BadKey{"OwnedByAnotherUser", [](const std::string &k) { ASSERT_EQ(::chown(k.c_str(), 54321, 54321), 0); },
               "owned by another user (uid 54321) than its directory"},
        BadKey{"SymbolicLink",
               [](const std::string &k) {
                 // The link leads to the unchanged key, so its contents, owner and mode give no
                 // other reason to refuse it.
                 fs::rename(k, k + ".real");
                 fs::create_symlink(k + ".real", k);
               },
               "it is a symbolic link"},
        BadKey{"NotAKey", [](const std::string &k) { rewrite(k, [](std::string &b) { b = "short"; }); ::chmod(k.c_str(), 0600); },
               "is not a key (not 32 bytes)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Linux lists one directory per thread of the process under /proc/self/task, so this also sees
// threads that the engine starts by itself.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ParallelCompile, LeavesNoThreadBehind) {
  TempDir tmp;
  std::string path = tmp.write("big.wat", many_functions(3000));
  // Guards the setup: a file below this size might be compiled without extra threads, and the test
  // would then pass without showing anything.
  ASSERT_GT(fs::file_size(path), 64u * 1024);
  int before = thread_count();
  EnginePtr engine = engine_for(path);
  // Engine and module are both still alive when the threads are counted again, so the workers must
  // end with the compile and not only when the engine is destroyed.
  Result<ModulePtr> module = compile_module_bytes(engine.get(), bytes_of(path), path);
  ASSERT_TRUE(module.ok()) << module.error();
  // A joined thread may stay listed for a moment while the kernel ends it.
  for (int i = 0; i < 200 && thread_count() != before; ++i) ::usleep(10000);
  // The wait before this gives up after 200 steps of 10 ms, about two seconds, so a thread that
  // stays makes the test fail and not hang.
  EXPECT_EQ(thread_count(), before);
}

TEST(BuildId, NamesThisBinarysBuild) {
  // Entries of another build (another engine) must not match.
  const std::string &id = own_build_id();
  // At least 16 hex digits, that is 8 bytes of id; an empty or very short id could be the same for
  // different builds.
  EXPECT_GE(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

}  // namespace
}  // namespace corvane
