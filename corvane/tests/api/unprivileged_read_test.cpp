// Guests run by an unprivileged user read files that user may read but not
// write: a root-owned 0644 file and a file on a read-only bind mount. Go's
// os.Open asks for the size right too; that must not make the open a write.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "corvane.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs corvane-run as `nobody`; its standard output, or "" if it failed.
std::string run_as_nobody(const std::vector<std::string> &args, int &status) {
  const struct passwd *pw = ::getpwnam("nobody");
  int pipefd[2];
  if (!pw || ::pipe(pipefd) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, &status, 0);
  return out;
}

// A directory holding greeting.txt ("hi"), 0755 and 0644, owned by root or
// by `owner`.
fs::path make_data(const TempDir &top, const std::string &name, const struct passwd *owner = nullptr) {
  fs::path dir = top.path() / name;
  fs::create_directory(dir);
  top.write(name + "/greeting.txt", "hi");
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir / "greeting.txt", fs::perms(0644));
  if (owner) {
    EXPECT_EQ(::chown((dir / "greeting.txt").c_str(), owner->pw_uid, owner->pw_gid), 0);
  }
  return dir;
}

// The same directory again under `mount`, read-only; false without the
// privilege to mount.
bool bind_read_only(const fs::path &dir, const fs::path &mount) {
  fs::create_directory(mount);
  if (::mount(dir.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  if (::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ::umount2(mount.c_str(), MNT_DETACH);
    return false;
  }
  return true;
}

struct Guest {
  const char *name;
  std::string module;  // empty when it was not built
  const char *expected;
};

std::vector<Guest> guests() {
  return {
      {"C", std::string(CORVANE_GUEST_DIR) + "/read_like_go.wasm", "file: \"hi\" errno 0\n"},
#ifdef CORVANE_GO_GUEST
      {"Go", CORVANE_GO_GUEST, "file: \"hi\" <nil>\n"},
#else
      {"Go", "", ""},
#endif
  };
}

// The line a guest printed about the file.
std::string file_line(const std::string &out) {
  size_t at = out.find("file: ");
  if (at == std::string::npos) return out;
  return out.substr(at, out.find('\n', at) - at + 1);
}

TEST(UnprivilegedRead, RootOwnedAndReadOnlyMountedFilesAreReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files and to run the guests as nobody";
  TempDir top;
  fs::permissions(top.path(), fs::perms(0755));
  // Root's file, and on the read-only mount a file that nobody owns: only the
  // mount keeps it from being written.
  fs::path owned = make_data(top, "owned");
  fs::path mounted = top.path() / "mounted";
  bool have_mount = bind_read_only(make_data(top, "source", ::getpwnam("nobody")), mounted);

  for (const Guest &g : guests()) {
    if (g.module.empty()) {
      std::cout << "[ SKIPPED  ] " << g.name << " guest: Go is not installed\n";
      continue;
    }
    for (const fs::path &dir : {owned, mounted}) {
      if (dir == mounted && !have_mount) {
        std::cout << "[ SKIPPED  ] " << g.name << " guest on a read-only bind mount: no privilege to mount\n";
        continue;
      }
      int status = -1;
      std::string out = run_as_nobody({CORVANE_RUN, "--mapdir", "/data::" + dir.string(), g.module}, status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << g.name << " in " << dir << ": " << status;
      EXPECT_EQ(file_line(out), g.expected) << g.name << " in " << dir;
    }
  }
  if (have_mount) ::umount2(mounted.c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// A module file the process's user may not read is refused with the reason
// and that user, not as a file that failed to load.
TEST(UnprivilegedRead, UnreadableModuleNamesTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file nobody can't read";
  const struct passwd *pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  TempDir top;
  fs::permissions(top.path(), fs::perms(0755));
  top.write("secret.wat", "(module)");
  fs::permissions(top.path() / "secret.wat", fs::perms(0600));
  const std::string path = (top.path() / "secret.wat").string();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
    ::dup2(pipefd[1], 2);
    ::_exit(tessaro_module_load(path.c_str()) == -1 ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(err.find("`" + path + "`! can't read the file: Permission denied for user `nobody` (uid " +
                     std::to_string(pw->pw_uid) + ")"),
            std::string::npos)
      << err;
}

}  // namespace
