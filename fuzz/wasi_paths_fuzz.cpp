// Sequences of WASI path calls on a sandbox of two preopened directories,
// with an escape oracle: every host descriptor in the guest's table must lie
// beneath a preopen (and a new one beneath the directory it was opened
// from), as /proc/self/fd says, and nothing outside the preopens may change.
//
// Layout, rebuilt before every input (deep enough that the longest path the
// grammar makes can't climb out of the scratch directory):
//   ROOT/p1/.../p7/box/a/         preopen 3, guest path "/a"
//   ROOT/p1/.../p7/box/b/         preopen 4, guest path "/b"
//   ROOT/p1/.../p7/box/secret     beside the preopens
//   ROOT/p1/.../p7/canary/...     a tree beside the box
// The preopens hold files, a directory and symlinks that the host made,
// some of them pointing outside (the guest can't make such links itself).
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wasi/calls.h"
#include "wasi/context.h"
#include "wasi/wasi.h"

namespace fs = std::filesystem;
namespace wasi = corvane::wasi;
namespace calls = corvane::wasi::calls;

namespace {

std::string g_root;     // the scratch directory
std::string g_deep;     // ROOT/p1/.../p7
std::string g_box;      // g_deep/box
std::string g_pre[2];   // the preopens' host paths

[[noreturn]] void finding(const std::string &what) {
  std::fprintf(stderr, "ESCAPE: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

void build_tree() {
  fs::remove_all(g_deep);
  fs::create_directories(g_pre[0] + "/dir/sub");
  fs::create_directories(g_pre[1] + "/d");
  fs::create_directories(g_deep + "/canary/inner");
  write_text(g_box + "/secret", "secret");
  write_text(g_deep + "/canary/file", "canary");
  write_text(g_deep + "/canary/inner/deep", "deep");
  fs::create_symlink("file", g_deep + "/canary/link");
  write_text(g_pre[0] + "/file", "a's file");
  write_text(g_pre[0] + "/dir/inner", "inner");
  write_text(g_pre[1] + "/file", "b's file");
  // Host-made links: inside, climbing, absolute, into the other preopen.
  fs::create_symlink("file", g_pre[0] + "/in");
  fs::create_symlink("..", g_pre[0] + "/up");
  fs::create_symlink("../secret", g_pre[0] + "/esc");
  fs::create_symlink(g_deep + "/canary", g_pre[0] + "/abs");
  fs::create_symlink(g_deep + "/canary/file", g_pre[1] + "/absfile");
  fs::create_symlink("../a", g_pre[1] + "/toa");
  fs::create_symlink("dir/..", g_pre[0] + "/loop");
  ::mkfifo((g_pre[1] + "/fifo").c_str(), 0666);
}

// What must stay as it is outside the preopens: every entry's kind, mode,
// owner, size, link count, times (but access times) and bytes.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo = {g_root};
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    if (path == g_pre[0] || path == g_pre[1]) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string row = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                      std::to_string(st.st_nlink) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      row += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      row += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISDIR(st.st_mode)) {
      for (const auto &e : fs::directory_iterator(path)) todo.push_back(e.path().string());
    }
    out[path] = row;
  }
  return out;
}

std::string fd_path(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  if (n < 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

bool beneath(const std::string &path, const std::string &dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

int host_of(wasi::FdEntry &e) {
  int fd = e.file->dir_fd();
  return fd >= 0 ? fd : e.file->host_fd();
}

// Every OS-backed descriptor of the table lies beneath one of the preopens.
void check_table(wasi::WasiCtx &ctx, const char *after) {
  for (uint32_t fd = 3; fd < 64; ++fd) {
    wasi::FdEntry *e = ctx.fds.get(fd);
    if (e == nullptr) continue;
    int host = host_of(*e);
    if (host < 0) continue;
    std::string path = fd_path(host);
    if (!beneath(path, g_pre[0]) && !beneath(path, g_pre[1]))
      finding("after " + std::string(after) + ", guest descriptor " + std::to_string(fd) + " is " + path);
  }
}

// Paths from a small grammar: names the tree holds, "..", ".", empty
// components, a leading or trailing slash; one component most often. At most
// six components, so no path climbs above ROOT/p1 whatever the host does.
std::string make_path(FuzzedDataProvider &in) {
  static const char *const kNames[] = {"file", "dir", "sub", "inner", "in", "up", "esc", "abs", "absfile", "toa",
                                       "loop", "fifo", "new", "x", "..", ".", "", "b", "secret", "canary"};
  static const size_t kLengths[] = {1, 1, 1, 2, 2, 3, 4, 6};
  std::string path;
  size_t n = kLengths[in.ConsumeIntegralInRange<size_t>(0, 7)];
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) path = "/";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) path += '/';
    path += kNames[in.ConsumeIntegralInRange<size_t>(0, sizeof kNames / sizeof kNames[0] - 1)];
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) path += '/';
  return path;
}

uint32_t pick_fd(FuzzedDataProvider &in, const std::vector<uint32_t> &opened) {
  uint32_t choice = in.ConsumeIntegralInRange<uint32_t>(0, 7);
  if (choice < 2 || opened.empty()) return 3 + (choice & 1);
  if (choice == 7) return in.ConsumeIntegralInRange<uint32_t>(0, 9);
  return opened[in.ConsumeIntegralInRange<size_t>(0, opened.size() - 1)];
}

class Sink : public wasi::DirentSink {
 public:
  bool take(const wasi::Dirent &) override { return ++count_ < 64; }

 private:
  int count_ = 0;
};

void run_ops(FuzzedDataProvider &in, wasi::WasiCtx &ctx) {
  std::vector<uint32_t> opened;
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    const char *op = "";
    uint32_t fd = pick_fd(in, opened);
    int host_base = -1;
    if (wasi::FdEntry *e = ctx.fds.get(fd); e != nullptr) host_base = e->file->dir_fd();
    switch (in.ConsumeIntegralInRange<int>(0, 14)) {
      case 0:
      case 1: {
        op = "path_open";
        uint32_t lookup = in.ConsumeIntegralInRange<uint32_t>(0, 1);
        std::string path = make_path(in);
        uint32_t oflags = in.ConsumeIntegralInRange<uint32_t>(0, 15);
        wasi::Rights base = in.ConsumeBool() ? wasi::rights::all : in.ConsumeIntegral<uint64_t>();
        uint32_t fdflags = in.ConsumeIntegralInRange<uint32_t>(0, 31) & ~wasi::fdflags::nonblock;
        uint32_t out = 0;
        if (calls::path_open(ctx, fd, lookup, path, oflags, base, wasi::rights::all, fdflags, out) ==
            wasi::Errno::success) {
          opened.push_back(out);
          // Beneath the directory it was opened from, at the time of the open.
          std::string from = fd_path(host_base);
          std::string got = fd_path(host_of(*ctx.fds.get(out)));
          if (!beneath(got, from)) finding("path_open(" + path + ") from " + from + " gave " + got);
        }
        break;
      }
      case 2:
        op = "path_create_directory";
        calls::path_create_directory(ctx, fd, make_path(in));
        break;
      case 3: {
        op = "path_symlink";
        std::string target = make_path(in);
        calls::path_symlink(ctx, target, fd, make_path(in));
        break;
      }
      case 4: {
        op = "path_rename";
        std::string from = make_path(in);
        calls::path_rename(ctx, fd, from, pick_fd(in, opened), make_path(in));
        break;
      }
      case 5: {
        op = "path_link";
        uint32_t lookup = in.ConsumeIntegralInRange<uint32_t>(0, 1);
        std::string from = make_path(in);
        calls::path_link(ctx, fd, lookup, from, pick_fd(in, opened), make_path(in));
        break;
      }
      case 6:
        op = "path_unlink_file";
        calls::path_unlink_file(ctx, fd, make_path(in));
        break;
      case 7:
        op = "path_remove_directory";
        calls::path_remove_directory(ctx, fd, make_path(in));
        break;
      case 8: {
        op = "path_readlink";
        std::string target;
        calls::path_readlink(ctx, fd, make_path(in), target);
        break;
      }
      case 9: {
        op = "path_filestat_get";
        wasi::Filestat st;
        calls::path_filestat_get(ctx, fd, in.ConsumeIntegralInRange<uint32_t>(0, 1), make_path(in), st);
        break;
      }
      case 10: {
        op = "path_filestat_set_times";
        uint32_t lookup = in.ConsumeIntegralInRange<uint32_t>(0, 1);
        std::string path = make_path(in);
        calls::path_filestat_set_times(ctx, fd, lookup, path, 1000000000ull * in.ConsumeIntegral<uint16_t>(),
                                       1000000000ull * in.ConsumeIntegral<uint16_t>(),
                                       in.ConsumeIntegralInRange<uint32_t>(0, 15));
        break;
      }
      case 11: {
        op = "fd_readdir";
        Sink sink;
        calls::fd_readdir(ctx, fd, in.ConsumeIntegralInRange<uint64_t>(0, 16), sink);
        break;
      }
      case 12: {
        op = "fd_write";
        std::string bytes = "x";
        std::vector<struct iovec> iov = {{bytes.data(), bytes.size()}};
        size_t done = 0;
        calls::fd_write(ctx, fd, iov, done);
        break;
      }
      case 13:
        op = "fd_close";
        calls::fd_close(ctx, fd);
        break;
      case 14:
        op = "fd_renumber";
        calls::fd_renumber(ctx, fd, pick_fd(in, opened));
        break;
    }
    check_table(ctx, op);
  }
}

int open_dir(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return fd;
}

int count_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // In memory where there is a tmpfs: the tree is rebuilt for every input.
  std::string scratch = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  scratch += "/corvane-wasi-fuzz.XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  char *real = ::realpath(scratch.c_str(), nullptr);
  g_root = real;
  ::free(real);
  g_deep = g_root + "/p1/p2/p3/p4/p5/p6/p7";
  g_box = g_deep + "/box";
  g_pre[0] = g_box + "/a";
  g_pre[1] = g_box + "/b";
  std::atexit([] { fs::remove_all(g_root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  build_tree();
  const std::map<std::string, std::string> before = snapshot();
  const int fds_before = count_fds();
  {
    wasi::WasiCtxBuilder builder;
    builder.set_stderr(wasi::make_write_pipe(nullptr));
    if (!builder.push_preopened_dir(open_dir(g_pre[0]), "/a") || !builder.push_preopened_dir(open_dir(g_pre[1]), "/b"))
      std::abort();
    wasi::WasiCtxPtr ctx = builder.build();
    FuzzedDataProvider in(data, size);
    run_ops(in, *ctx);
  }
  const std::map<std::string, std::string> after = snapshot();
  if (after != before) {
    for (const auto &[path, row] : before) {
      auto it = after.find(path);
      if (it == after.end()) finding("removed outside the preopens: " + path);
      if (it->second != row) finding("changed outside the preopens: " + path + ": " + row + " => " + it->second);
    }
    for (const auto &[path, row] : after)
      if (!before.count(path)) finding("made outside the preopens: " + path + ": " + row);
  }
  if (count_fds() != fds_before) finding("host descriptors left open after the context was destroyed");
  return 0;
}
