/*
 * Opens, stats and sets times on guest paths without leaving a base directory. Paths are checked
 * as text first and then resolved by open_beneath(). Calls that must act on the last component
 * itself, such as a symlink, use resolve_parent() to open its directory and then a plain *at call
 * on the bare name.
 */
#include "wasi/path_resolver.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/open_beneath.h"
#include "base/utf8.h"

namespace corvane::wasi {

Errno check_guest_path(std::string_view path) {
  if (path.empty()) return Errno::noent;
  // The path later travels as a C string, so "a\0b" would reach the kernel as "a".
  if (path.find('\0') != std::string_view::npos) return Errno::inval;
  if (!check_utf8(path).valid) return Errno::ilseq;
  if (path.front() == '/') return Errno::perm;
  return Errno::success;
}

Errno open_beneath(int base, std::string_view path, int flags, mode_t mode, UniqueFd &out) {
  if (Errno e = check_guest_path(path); e != Errno::success) return e;
  int fd = openat_beneath(base, std::string(path).c_str(), flags, mode);
  // With RESOLVE_BENEATH the kernel reports an escape as EXDEV, which the guest sees as perm.
  if (fd < 0) return errno == EXDEV ? Errno::perm : last_errno();
  out.reset(fd);
  return Errno::success;
}

Errno resolve_parent(int base, std::string_view path, ParentAndName &out) {
  if (Errno e = check_guest_path(path); e != Errno::success) return e;
  out.base = base;
  // An old descriptor left here would make dir() prefer it over base for a single-component path.
  out.owned.reset();
  out.trailing_slash = false;
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
    out.trailing_slash = true;
  }
  // For "a//b/" the name becomes "b" and the directory "a/", which is trimmed to "a".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash != std::string_view::npos) {
    std::string_view dir = path.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return Errno::perm;  // only reachable for paths that start with '/'
    if (Errno e = open_beneath(base, dir, O_PATH | O_DIRECTORY, 0, out.owned); e != Errno::success) return e;
  }
  // Callers hand the name to plain *at calls, which do not confine it. "a/.." passes, being the
  // base itself; ".." alone gives perm.
  if (name == "..") {
    // The entry ".." of the parent must itself lie beneath the base.
    UniqueFd probe;
    if (Errno e = open_beneath(base, path, O_PATH | O_DIRECTORY, 0, probe); e != Errno::success) return e;
  }
  out.name.assign(name);
  return Errno::success;
}

Errno stat_beneath(int base, std::string_view path, bool follow, struct stat &st) {
  if (follow) {
    UniqueFd fd;
    if (Errno e = open_beneath(base, path, O_PATH, 0, fd); e != Errno::success) return e;
    return ::fstat(fd.get(), &st) == 0 ? Errno::success : last_errno();
  }
  ParentAndName pn;
  if (Errno e = resolve_parent(base, path, pn); e != Errno::success) return e;
  if (pn.trailing_slash) {
    // A trailing slash asks for a directory, through a symlink if need be.
    UniqueFd fd;
    // resolve_parent() trimmed its own copy, so path still ends in its slash here.
    if (Errno e = open_beneath(base, path, O_PATH | O_DIRECTORY, 0, fd); e != Errno::success) return e;
    return ::fstat(fd.get(), &st) == 0 ? Errno::success : last_errno();
  }
  return ::fstatat(pn.dir(), pn.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? Errno::success : last_errno();
}

Errno set_times_beneath(int base, std::string_view path, bool follow, const struct timespec times[2]) {
  if (!follow) {
    ParentAndName pn;
    if (Errno e = resolve_parent(base, path, pn); e != Errno::success) return e;
    if (!pn.trailing_slash) {
      if (::utimensat(pn.dir(), pn.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_errno();
      return Errno::success;
    }
  }
  UniqueFd fd;
  if (Errno e = open_beneath(base, path, O_PATH, 0, fd); e != Errno::success) return e;
  // The host-side /proc link names the object already resolved beneath base.
  std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  // futimens() refuses an O_PATH descriptor with EBADF, hence the detour by name; flags 0 lets the
  // link be followed.
  if (::utimensat(AT_FDCWD, proc.c_str(), times, 0) != 0) return last_errno();
  return Errno::success;
}

}  // namespace corvane::wasi
