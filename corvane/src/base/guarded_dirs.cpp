/*
 * Decides whether an open host directory may be handed to a guest, mainly by comparing device and
 * inode pairs. guard_cache_dir builds a fresh record and swaps it in under a mutex. check_preopen
 * takes a shared pointer to the current record and then works without the lock, so a swap
 * meanwhile can't change what it reads.
 */
#include "base/guarded_dirs.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane {

namespace {

struct Node {
  dev_t device;
  ino_t inode;
  bool operator==(const Node &) const = default;
};

// The directory and each one above it, up to the root.
std::vector<Node> chain_of(const std::string &real) {
  // For "/a/b" this records /a/b, /a and /, in that order. The path must be absolute, or the loop
  // would not arrive at "/".
  std::vector<Node> out;
  std::string path = real;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino});
    if (path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return out;
}

struct Guarded {
  std::string cache;            // resolved; "" for none
  std::vector<Node> cache_chain;
  std::vector<Node> proc_chain;
};

std::mutex guard_lock;

// Callers hold guard_lock. The first call already guards /proc, before any cache directory is set,
// and the pointer is never destroyed, so it stays usable while the process exits.
std::shared_ptr<const Guarded> &current() {
  static auto *g = new std::shared_ptr<const Guarded>([] {
    auto g = std::make_shared<Guarded>();
    g->proc_chain = chain_of("/proc");
    return g;
  }());
  return *g;
}

std::shared_ptr<const Guarded> snapshot() {
  std::lock_guard lock(guard_lock);
  return current();
}

bool contains(const std::vector<Node> &chain, const Node &n) {
  for (const Node &c : chain)
    if (c == n) return true;
  return false;
}

// The resolved path of an open directory.
std::string path_of(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

void guard_cache_dir(const std::string &dir) {
  auto g = std::make_shared<Guarded>();
  g->proc_chain = chain_of("/proc");
  char real[PATH_MAX];
  if (!dir.empty() && ::realpath(dir.c_str(), real) != nullptr) {
    g->cache = real;
    g->cache_chain = chain_of(real);
  }
  std::lock_guard lock(guard_lock);
  current() = std::move(g);
}

Result<void> check_preopen(int dir_fd) {
  std::shared_ptr<const Guarded> g = snapshot();
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return make_error("can't check it");
  Node n{st.st_dev, st.st_ino};
  struct statfs fs;
  // The chain catches /proc and the directories above it; the file system type catches whatever
  // lies inside a procfs, wherever it is mounted.
  if (contains(g->proc_chain, n) || (::fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC))
    return make_error("It would let the module reach /proc, and through it the memory of this process");
  if (g->cache.empty()) return success();
  const std::string why = ", the directory of compiled modules, which no module may reach";
  if (!g->cache_chain.empty() && g->cache_chain.front() == n) return make_error("It is `" + g->cache + "`" + why);
  if (contains(g->cache_chain, n)) return make_error("It holds `" + g->cache + "`" + why);
  if (!g->cache_chain.empty() && n.device == g->cache_chain.front().device) {
    std::string path = path_of(dir_fd);
    // The chain only leads upwards, so a directory below the cache is found by its path. With a
    // cache of "/var/c", "/var/c/x" matches but "/var/cc" does not, as a slash must follow.
    if (path.size() > g->cache.size() && path.compare(0, g->cache.size(), g->cache) == 0 &&
        (g->cache == "/" || path[g->cache.size()] == '/'))
      return make_error("It lies inside `" + g->cache + "`" + why);
  }
  return success();
}

}  // namespace corvane
