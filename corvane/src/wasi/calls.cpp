/*
 * Implements the WASI system calls on top of the host's, returning an Errno and passing results
 * through reference parameters. A descriptor call looks its number up in ctx.fds with the kind and
 * rights it needs, then hands the work to the entry's File. A path call gets a host directory
 * descriptor the same way and resolves the guest's path beneath it, working on the parent and last
 * name or through the *_beneath helpers. poll_oneoff() stands apart: it classifies the
 * subscriptions twice, before and after one wait that the context's deadline bounds. Socket calls
 * get as far as their checks and then report notsup.
 */
#include "wasi/calls.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "base/clock.h"
#include "wasi/path_resolver.h"

namespace corvane::wasi::calls {

namespace {

// The directory descriptor (carrying `rights`) and, beneath it, the parent
// and name of `path`.
Errno lookup_parent(WasiCtx &ctx, uint32_t fd, Rights rights, std::string_view path, int &dirfd,
                    ParentAndName &pn) {
  FdEntry *dir;
  if (Errno e = ctx.fds.lookup(fd, {Kind::directory, rights}, dir); e != Errno::success) return e;
  dirfd = dir->file->dir_fd();
  // dirfd is handed out as well, because path_readlink() may open the whole path again from it.
  return resolve_parent(dirfd, path, pn);
}

// The host descriptor of a directory descriptor that carries `rights`.
Errno lookup_dir(WasiCtx &ctx, uint32_t fd, Rights rights, int &dirfd) {
  FdEntry *dir;
  if (Errno e = ctx.fds.lookup(fd, {Kind::directory, rights}, dir); e != Errno::success) return e;
  dirfd = dir->file->dir_fd();
  return Errno::success;
}

// The parents and names of a two-path call's paths; both descriptors are
// checked before either path is resolved.
Errno lookup_parents(WasiCtx &ctx, uint32_t old_fd, Rights old_rights, std::string_view old_path, uint32_t new_fd,
                     Rights new_rights, std::string_view new_path, ParentAndName &from, ParentAndName &to) {
  int old_dir, new_dir;
  // The old side goes first at each stage, so when both sides are bad in the same way the caller
  // sees the old side's error.
  if (Errno e = lookup_dir(ctx, old_fd, old_rights, old_dir); e != Errno::success) return e;
  if (Errno e = lookup_dir(ctx, new_fd, new_rights, new_dir); e != Errno::success) return e;
  if (Errno e = resolve_parent(old_dir, old_path, from); e != Errno::success) return e;
  return resolve_parent(new_dir, new_path, to);
}

// Maps the guest's clock number through an explicit switch. An unlisted number gives false and
// leaves `out` unset, which callers turn into inval before using the clock.
bool host_clock(uint32_t id, clockid_t &out) {
  switch (id) {
    case clockid::realtime: out = CLOCK_REALTIME; return true;
    case clockid::monotonic: out = CLOCK_MONOTONIC; return true;
    case clockid::process_cputime: out = CLOCK_PROCESS_CPUTIME_ID; return true;
    case clockid::thread_cputime: out = CLOCK_THREAD_CPUTIME_ID; return true;
    default: return false;
  }
}

int iov_count(std::span<const struct iovec> iov) { return static_cast<int>(iov.size()); }

// Reports on the name itself: AT_SYMLINK_NOFOLLOW makes a symlink show as a symlink, so S_ISDIR is
// false for a link that leads to a directory.
Errno stat_mode(int dir, const std::string &name, mode_t &mode) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_errno();
  mode = st.st_mode;
  return Errno::success;
}

// A guest's symlink target must stay beneath the link's own directory
// wherever the link or a directory holding it is later renamed: relative,
// and never more ".." than the components before them.
bool target_stays_beneath(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Works on the text alone, counting named components less the ".." ones: "a/../b" runs 1, 0, 1
  // and passes, while "a/../../b" reaches -1 at its second ".." and fails. Empty parts and "."
  // leave the count as it is.
  int depth = 0;
  size_t i = 0;
  // After a trailing slash i equals size(); find() and substr() both accept that position and give
  // one empty component before i moves past the end.
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view c = target.substr(i, j - i);
    if (c == "..") {
      if (--depth < 0) return false;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

// A symlink that climbs (one the host made: the guest can't make one) stays
// where it is, since moved or linked elsewhere it could point outside.
Errno check_movable(int dir, const std::string &name) {
  char target[4096];
  ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
  if (n < 0) return Errno::success;  // not a symlink; errors show in the call itself
  // readlinkat() cuts a long target without saying so, so a full buffer may hold just its
  // beginning, which can't be judged. The longest target that can pass is 4095 bytes.
  if (static_cast<size_t>(n) == sizeof target) return Errno::perm;
  return target_stays_beneath(std::string_view(target, static_cast<size_t>(n))) ? Errno::success : Errno::perm;
}

}  // namespace

Errno clock_res_get(uint32_t id, uint64_t &resolution) {
  clockid_t clock;
  if (!host_clock(id, clock)) return Errno::inval;
  struct timespec ts;
  if (::clock_getres(clock, &ts) != 0) return last_errno();
  // The floor of 1 keeps the guest from being told a resolution of zero.
  resolution = std::max<uint64_t>(nanoseconds_of(ts), 1);
  return Errno::success;
}

// The unnamed parameter is the precision the guest asks for; its value has no effect on the
// reading.
Errno clock_time_get(uint32_t id, uint64_t, uint64_t &time) {
  clockid_t clock;
  if (!host_clock(id, clock)) return Errno::inval;
  struct timespec ts;
  if (::clock_gettime(clock, &ts) != 0) return last_errno();
  time = nanoseconds_of(ts);
  return Errno::success;
}

Errno random_get(uint8_t *buf, size_t len) {
  // getrandom() may fill less than asked for, so the loop moves on by what it got. A signal that
  // arrives before any byte gives EINTR and is tried again. A length of zero succeeds without a
  // host call.
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return Errno::success;
}

// Signals would reach the host process itself; a guest may not send them.
Errno proc_raise(uint32_t) { return Errno::nosys; }

// The :: on the inner call picks the C library's function; without it this one would call itself.
Errno sched_yield() {
  ::sched_yield();
  return Errno::success;
}

Errno fd_advise(WasiCtx &ctx, uint32_t fd, uint64_t offset, uint64_t len, uint32_t advice) {
  // The cast below would turn any number into an Advice, so the range is checked first.
  if (advice > static_cast<uint32_t>(Advice::noreuse)) return Errno::inval;
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_advise}, e); err != Errno::success) return err;
  return e->file->advise(offset, len, static_cast<Advice>(advice));
}

Errno fd_allocate(WasiCtx &ctx, uint32_t fd, uint64_t offset, uint64_t len) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_allocate}, e); err != Errno::success) return err;
  return e->file->allocate(offset, len);
}

Errno fd_close(WasiCtx &ctx, uint32_t fd) {
  FdEntry *e;
  // No right is asked for. The lookup gives a number that isn't open its error, and the entry that
  // take() returns is then dropped at once.
  if (Errno err = ctx.fds.lookup(fd, {}, e); err != Errno::success) return err;
  (void)ctx.fds.take(fd);
  return Errno::success;
}

Errno fd_datasync(WasiCtx &ctx, uint32_t fd) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_datasync}, e); err != Errno::success) return err;
  return e->file->datasync();
}

Errno fd_sync(WasiCtx &ctx, uint32_t fd) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_sync}, e); err != Errno::success) return err;
  return e->file->sync();
}

Errno fd_fdstat_get(WasiCtx &ctx, uint32_t fd, Fdstat &out) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {}, e); err != Errno::success) return err;
  out.filetype = e->file->filetype();
  out.flags = e->file->fdflags();
  out.rights_base = e->base;
  out.rights_inheriting = e->inheriting;
  return Errno::success;
}

Errno fd_fdstat_set_flags(WasiCtx &ctx, uint32_t fd, uint32_t flags) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_fdstat_set_flags}, e); err != Errno::success) return err;
  // Refused before the value is narrowed to 16 bits, which would let 0x10001 pass as 1.
  if (flags & ~static_cast<uint32_t>(fdflags::all)) return Errno::inval;
  return e->file->set_fdflags(static_cast<uint16_t>(flags));
}

Errno fd_fdstat_set_rights(WasiCtx &ctx, uint32_t fd, Rights base, Rights inheriting) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {}, e); err != Errno::success) return err;
  // Rights can be given up but not regained: one bit outside the present set fails the whole call
  // and changes nothing. From 0b0110, asking for 0b0010 succeeds, and asking for 0b0110 after that
  // is notcapable.
  if ((base & ~e->base) != 0 || (inheriting & ~e->inheriting) != 0) return Errno::notcapable;
  e->base = base;
  e->inheriting = inheriting;
  return Errno::success;
}

Errno fd_filestat_get(WasiCtx &ctx, uint32_t fd, Filestat &out) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_filestat_get}, e); err != Errno::success) return err;
  return e->file->filestat(out);
}

Errno fd_filestat_set_size(WasiCtx &ctx, uint32_t fd, uint64_t size) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::input, rights::fd_filestat_set_size}, e); err != Errno::success)
    return err;
  return e->file->set_size(size);
}

Errno fd_filestat_set_times(WasiCtx &ctx, uint32_t fd, uint64_t atim, uint64_t mtim, uint32_t flags) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::any, rights::fd_filestat_set_times}, e); err != Errno::success)
    return err;
  // The descriptor is judged before the flags, the reverse of path_filestat_set_times(), which
  // decides the error seen when both are bad.
  if (flags > fstflags::all) return Errno::inval;
  return e->file->set_times(atim, mtim, static_cast<uint16_t>(flags));
}

Errno fd_read(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, size_t &done) {
  // Zeroed before the lookup, so a refused call reports no bytes moved.
  done = 0;
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::input, rights::fd_read}, e); err != Errno::success) return err;
  return e->file->read(iov.data(), iov_count(iov), done);
}

Errno fd_write(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, size_t &done) {
  done = 0;
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::output, rights::fd_write}, e); err != Errno::success) return err;
  return e->file->write(iov.data(), iov_count(iov), done);
}

Errno fd_pread(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, uint64_t offset, size_t &done) {
  done = 0;
  FdEntry *e;
  // Reading at an offset of the guest's choosing takes the seek right as well as the read right;
  // fd_pwrite() pairs seek with write in the same way.
  if (Errno err = ctx.fds.lookup(fd, {Kind::seekable_input, rights::fd_read | rights::fd_seek}, e);
      err != Errno::success)
    return err;
  return e->file->pread(iov.data(), iov_count(iov), offset, done);
}

Errno fd_pwrite(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, uint64_t offset, size_t &done) {
  done = 0;
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::seekable_output, rights::fd_write | rights::fd_seek}, e);
      err != Errno::success)
    return err;
  return e->file->pwrite(iov.data(), iov_count(iov), offset, done);
}

Errno fd_prestat_get(WasiCtx &ctx, uint32_t fd, uint32_t &name_len) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::preopen}, e); err != Errno::success) return err;
  // The dereference depends on Kind::preopen matching just those entries that have a preopen name;
  // fd_prestat_dir_name() leans on the same rule.
  name_len = static_cast<uint32_t>(e->preopen->size());
  return Errno::success;
}

Errno fd_prestat_dir_name(WasiCtx &ctx, uint32_t fd, std::string &name) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::preopen}, e); err != Errno::success) return err;
  name = *e->preopen;
  return Errno::success;
}

Errno fd_readdir(WasiCtx &ctx, uint32_t fd, uint64_t cookie, DirentSink &sink) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, {Kind::listing, rights::fd_readdir}, e); err != Errno::success) return err;
  return e->file->readdir(cookie, sink);
}

Errno fd_renumber(WasiCtx &ctx, uint32_t from, uint32_t to) {
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(from, {}, e); err != Errno::success) return err;
  // The target must be open too, so a guest can replace a descriptor but can't pick an unused
  // number. Both lookups come before the change, so a bad number leaves the table as it was.
  if (Errno err = ctx.fds.lookup(to, {}, e); err != Errno::success) return err;
  return ctx.fds.renumber(from, to);
}

Errno fd_seek(WasiCtx &ctx, uint32_t fd, int64_t delta, Whence whence, uint64_t &position) {
  // Asking for the position alone needs only the right to tell it.
  const bool tell = whence == Whence::cur && delta == 0;
  // fd_tell() arrives here with these same arguments, so a descriptor holding the tell right alone
  // can report its position but not move it.
  const Need need = tell ? Need{Kind::seekable, 0, rights::fd_tell | rights::fd_seek}
                         : Need{Kind::seekable, rights::fd_seek};
  FdEntry *e;
  if (Errno err = ctx.fds.lookup(fd, need, e); err != Errno::success) return err;
  return e->file->seek(delta, whence, position);
}

Errno fd_tell(WasiCtx &ctx, uint32_t fd, uint64_t &position) { return fd_seek(ctx, fd, 0, Whence::cur, position); }

Errno path_create_directory(WasiCtx &ctx, uint32_t fd, std::string_view path) {
  int dirfd;
  ParentAndName pn;
  if (Errno e = lookup_parent(ctx, fd, rights::path_create_directory, path, dirfd, pn); e != Errno::success) return e;
  // A trailing slash is fine on a new directory's name, so pn.trailing_slash is not consulted
  // here. The process umask trims 0777.
  if (::mkdirat(pn.dir(), pn.name.c_str(), 0777) != 0) return last_errno();
  return Errno::success;
}

Errno path_filestat_get(WasiCtx &ctx, uint32_t fd, uint32_t lookupfl, std::string_view path, Filestat &out) {
  int dirfd;
  if (Errno e = lookup_dir(ctx, fd, rights::path_filestat_get, dirfd); e != Errno::success) return e;
  struct stat st;
  // Bits of lookupfl other than the follow bit are ignored, not refused.
  if (Errno e = stat_beneath(dirfd, path, lookupfl & lookupflags::symlink_follow, st); e != Errno::success)
    return e;
  out = filestat_of(st);
  return Errno::success;
}

Errno path_filestat_set_times(WasiCtx &ctx, uint32_t fd, uint32_t lookupfl, std::string_view path, uint64_t atim,
                              uint64_t mtim, uint32_t flags) {
  if (flags > fstflags::all) return Errno::inval;
  struct timespec times[2];
  if (Errno e = times_from_fstflags(atim, mtim, static_cast<uint16_t>(flags), times); e != Errno::success) return e;
  int dirfd;
  if (Errno e = lookup_dir(ctx, fd, rights::path_filestat_set_times, dirfd); e != Errno::success) return e;
  return set_times_beneath(dirfd, path, lookupfl & lookupflags::symlink_follow, times);
}

Errno path_link(WasiCtx &ctx, uint32_t old_fd, uint32_t lookupfl, std::string_view old_path, uint32_t new_fd,
                std::string_view new_path) {
  ParentAndName from, to;
  if (Errno e = lookup_parents(ctx, old_fd, rights::path_link_source, old_path, new_fd, rights::path_link_target,
                               new_path, from, to);
      e != Errno::success)
    return e;
  if (from.trailing_slash || to.trailing_slash) {
    // Directories can't be hard-linked; a file can't be named with a slash.
    mode_t mode;
    // The source is examined first, so its absence wins over a fault in the target. Past the next
    // two tests the slash is on the new name alone, and the answer depends on what is there: exist
    // if something is, noent if stat_mode() fails for whatever reason.
    if (Errno e = stat_mode(from.dir(), from.name, mode); e != Errno::success) return e;
    if (S_ISDIR(mode)) return Errno::perm;
    if (from.trailing_slash) return Errno::notdir;
    mode_t existing;
    return stat_mode(to.dir(), to.name, existing) == Errno::success ? Errno::exist : Errno::noent;
  }
  if (lookupfl & lookupflags::symlink_follow) {
    // Follow beneath the base, then link the object reached, never a host path.
    UniqueFd src;
    if (Errno e = open_beneath(from.base, old_path, O_PATH, 0, src); e != Errno::success) return e;
    // Linking by descriptor with AT_EMPTY_PATH may need a capability that an ordinary process
    // lacks, and Linux then answers ENOENT. That code therefore leads to a second try through
    // /proc, where AT_SYMLINK_FOLLOW reaches the open object. An ENOENT with another cause, such
    // as a target directory that is gone, comes back from the second try.
    if (::linkat(src.get(), "", to.dir(), to.name.c_str(), AT_EMPTY_PATH) == 0) return Errno::success;
    if (errno != ENOENT) return last_errno();
    std::string proc = "/proc/self/fd/" + std::to_string(src.get());
    if (::linkat(AT_FDCWD, proc.c_str(), to.dir(), to.name.c_str(), AT_SYMLINK_FOLLOW) != 0) return last_errno();
    return Errno::success;
  }
  // Without the follow flag a symlink is linked as itself, so it has to pass the same test as in
  // path_rename().
  if (Errno e = check_movable(from.dir(), from.name); e != Errno::success) return e;
  if (::linkat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str(), 0) != 0) return last_errno();
  return Errno::success;
}

Errno path_open(WasiCtx &ctx, uint32_t fd, uint32_t lookupfl, std::string_view path, uint32_t oflags_,
                Rights base, Rights inheriting, uint32_t fdflags_, uint32_t &opened) {
  if (oflags_ & ~static_cast<uint32_t>(oflags::all)) return Errno::inval;
  if (fdflags_ & ~static_cast<uint32_t>(fdflags::all)) return Errno::inval;
  Rights needed = rights::path_open;
  // Creating takes a right of its own on top of path_open, and the single lookup below asks for
  // both together.
  if (oflags_ & oflags::creat) needed |= rights::path_create_file;
  FdEntry *dir;
  if (Errno e = ctx.fds.lookup(fd, {Kind::directory, needed}, dir); e != Errno::success) return e;
  // Truncating changes the file's size: a right the directory holds itself
  // or hands down to its files (Go asks only for the latter).
  if ((oflags_ & oflags::trunc) && !((dir->base | dir->inheriting) & rights::path_filestat_set_size))
    return Errno::notcapable;
  const int dirfd = dir->file->dir_fd();

  // The new descriptor can hold no more than the directory hands down, and surplus rights are
  // dropped without an error. If the guest asks for read and write but the directory passes on
  // read alone, it gets a descriptor that can read.
  Rights want_base = base & dir->inheriting;
  Rights want_inheriting = inheriting & dir->inheriting;
  // The open mode follows the transfer rights alone (a reader may still ask
  // for the size right); O_TRUNC writes and so needs a writable open.
  bool write = (want_base & rights::fd_write) || (oflags_ & oflags::trunc);
  bool read = want_base & (rights::fd_read | rights::fd_readdir);
  // A directory can't be opened for writing, so asking for both fails here. The next line clears
  // the write mode that truncation alone may have set.
  if ((oflags_ & oflags::directory) && (want_base & rights::fd_write)) return Errno::isdir;
  if (oflags_ & oflags::directory) write = false;

  // O_NONBLOCK keeps a FIFO on disk from blocking the open; cleared after.
  int flags = O_NOCTTY | O_NONBLOCK;
  // With neither transfer right the open is still O_RDONLY, since the host needs some mode.
  // fd_read() checks the entry's rights, not this mode, so the guest gains no reading by it.
  flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (oflags_ & oflags::creat) flags |= O_CREAT;
  if (oflags_ & oflags::excl) flags |= O_EXCL;
  if (oflags_ & oflags::trunc) flags |= O_TRUNC;
  if (oflags_ & oflags::directory) flags |= O_DIRECTORY;
  // Makes the host refuse a final symlink instead of opening what it leads to.
  if (!(lookupfl & lookupflags::symlink_follow)) flags |= O_NOFOLLOW;
  if (fdflags_ & fdflags::append) flags |= O_APPEND;
  if (fdflags_ & fdflags::dsync) flags |= O_DSYNC;
  if (fdflags_ & fdflags::rsync) flags |= O_RSYNC;
  if (fdflags_ & fdflags::sync) flags |= O_SYNC;

  UniqueFd host;
  Errno err = open_beneath(dirfd, path, flags, 0666, host);
  if (err == Errno::isdir && write) return Errno::isdir;
  if (err != Errno::success) return err;
  if (!(fdflags_ & fdflags::nonblock)) {
    // F_SETFL replaces the whole set of status flags, so the current set is read first and just
    // O_NONBLOCK taken out; otherwise a flag such as O_APPEND would be lost.
    int fl = ::fcntl(host.get(), F_GETFL);
    if (fl >= 0) ::fcntl(host.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  struct stat st;
  // Asked of the open descriptor and not of the path, so the type belongs to the very object that
  // was opened, even if the name has changed since.
  if (::fstat(host.get(), &st) != 0) return last_errno();

  FdEntry entry;
  if (S_ISDIR(st.st_mode)) {
    entry.file = make_os_dir(std::move(host));
  } else {
    entry.file = make_os_file(std::move(host), filetype_of_mode(st.st_mode));
  }
  // Trimmed a second time, by what the opened object supports, so the stored rights may be fewer
  // than the guest asked for; fd_fdstat_get() shows the result.
  entry.base = want_base & entry.file->max_rights();
  entry.inheriting = want_inheriting & entry.file->max_inheriting();
  auto slot = ctx.fds.insert(std::move(entry));
  if (!slot) return Errno::mfile;
  opened = *slot;
  return Errno::success;
}

Errno path_readlink(WasiCtx &ctx, uint32_t fd, std::string_view path, std::string &target) {
  int dirfd;
  ParentAndName pn;
  if (Errno e = lookup_parent(ctx, fd, rights::path_readlink, path, dirfd, pn); e != Errno::success) return e;
  // A trailing slash means the directory that the name leads to. If the probe opens one, it is not
  // a link and the answer is inval; if not, the guest gets the probe's own error.
  if (pn.trailing_slash) {
    UniqueFd probe;
    if (Errno e = open_beneath(dirfd, path, O_PATH | O_DIRECTORY, 0, probe); e != Errno::success) return e;
    return Errno::inval;
  }
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(pn.dir(), pn.name.c_str(), buf.data(), buf.size());
    if (n < 0) return last_errno();
    // A count equal to the buffer's size may mean a cut target, so just a shorter one is accepted.
    // The buffer doubles from 256 bytes up to twelve times, reaching 1 MiB (256 * 4096), and a
    // target that fills even that is nametoolong.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      target = std::move(buf);
      return Errno::success;
    }
    if (buf.size() >= (1u << 20)) return Errno::nametoolong;
    buf.resize(buf.size() * 2);
  }
}

Errno path_remove_directory(WasiCtx &ctx, uint32_t fd, std::string_view path) {
  int dirfd;
  ParentAndName pn;
  if (Errno e = lookup_parent(ctx, fd, rights::path_remove_directory, path, dirfd, pn); e != Errno::success) return e;
  if (pn.trailing_slash) {
    mode_t mode;
    if (Errno e = stat_mode(pn.dir(), pn.name, mode); e != Errno::success) return e;
    // stat_mode() doesn't follow links, so a symlink to a directory, named with a slash, is
    // refused as well.
    if (!S_ISDIR(mode)) return Errno::notdir;
  }
  if (::unlinkat(pn.dir(), pn.name.c_str(), AT_REMOVEDIR) != 0) {
    // POSIX lets a host report a directory that still has entries as either EEXIST or ENOTEMPTY;
    // the guest is told notempty for the first as well.
    if (errno == EEXIST) return Errno::notempty;
    return last_errno();
  }
  return Errno::success;
}

Errno path_rename(WasiCtx &ctx, uint32_t old_fd, std::string_view old_path, uint32_t new_fd,
                  std::string_view new_path) {
  ParentAndName from, to;
  if (Errno e = lookup_parents(ctx, old_fd, rights::path_rename_source, old_path, new_fd,
                               rights::path_rename_target, new_path, from, to);
      e != Errno::success)
    return e;
  // A slash on either name says that a directory is meant. The target takes on the source's type,
  // so examining the source is enough: renaming a plain file to "b/" is notdir.
  if (from.trailing_slash || to.trailing_slash) {
    mode_t mode;
    if (Errno e = stat_mode(from.dir(), from.name, mode); e != Errno::success) return e;
    if (!S_ISDIR(mode)) return Errno::notdir;
  }
  if (Errno e = check_movable(from.dir(), from.name); e != Errno::success) return e;
  if (::renameat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str()) != 0) return last_errno();
  return Errno::success;
}

Errno path_symlink(WasiCtx &ctx, std::string_view target, uint32_t fd, std::string_view path) {
  int dirfd;
  if (Errno e = lookup_dir(ctx, fd, rights::path_symlink, dirfd); e != Errno::success) return e;
  // The host reads the text up to its first NUL, while target_stays_beneath() looks at all of it.
  // A target of "..", NUL and "x" would count there as an ordinary name yet become ".." on disk,
  // so an embedded NUL is refused first.
  if (target.find('\0') != std::string_view::npos) return Errno::inval;
  ParentAndName pn;
  if (Errno e = resolve_parent(dirfd, path, pn); e != Errno::success) return e;
  // Comes ahead of target_stays_beneath(), which rejects an empty target too but would make the
  // error perm.
  if (target.empty()) return Errno::noent;
  if (!target_stays_beneath(target)) return Errno::perm;
  if (pn.trailing_slash) {
    mode_t mode;
    // No link can be made under a name with a trailing slash, so the lookup merely picks the
    // error, and any failure of it becomes noent.
    Errno e = stat_mode(pn.dir(), pn.name, mode);
    return e == Errno::success ? Errno::exist : Errno::noent;
  }
  // symlinkat() needs a terminated string, which a string_view doesn't promise.
  std::string text(target);
  if (::symlinkat(text.c_str(), pn.dir(), pn.name.c_str()) != 0) return last_errno();
  return Errno::success;
}

Errno path_unlink_file(WasiCtx &ctx, uint32_t fd, std::string_view path) {
  int dirfd;
  ParentAndName pn;
  if (Errno e = lookup_parent(ctx, fd, rights::path_unlink_file, path, dirfd, pn); e != Errno::success) return e;
  if (pn.trailing_slash) {
    mode_t mode;
    if (Errno e = stat_mode(pn.dir(), pn.name, mode); e != Errno::success) return e;
    // With a trailing slash nothing is removed: a directory is not for this call, and anything
    // else is not the directory that the slash claims.
    return S_ISDIR(mode) ? Errno::isdir : Errno::notdir;
  }
  if (::unlinkat(pn.dir(), pn.name.c_str(), 0) != 0) return last_errno();
  return Errno::success;
}

namespace {

// What one subscription is, decided the same way on every pass over it.
struct Classified {
  enum Kind { failed, clock, ready, polled } kind;
  Errno error = Errno::success;
  uint64_t deadline = UINT64_MAX;  // clocks: monotonic deadline
  int host_fd = -1;                // polled: the host descriptor
  // Borrowed from the table entry, so it is valid just as long as that entry stays in place.
  File *file = nullptr;            // ready: the object asked at report time
};

// Decides how one subscription is to be waited for. An error becomes the `failed` kind and doesn't
// end the poll, so a bad subscription gets an event of its own and the others still get theirs.
Classified classify(WasiCtx &ctx, const Subscription &s, uint64_t start) {
  if (s.type == eventtype::clock) {
    clockid_t clock;
    if (!host_clock(s.clock_id, clock) || (s.clock_flags & ~subclockflags_abstime)) return {Classified::failed, Errno::inval};
    uint64_t wait = s.timeout;
    if (s.clock_flags & subclockflags_abstime) {
      struct timespec ts;
      ::clock_gettime(clock, &ts);
      uint64_t now = nanoseconds_of(ts);
      // An absolute time becomes a wait measured on the clock the guest named. With a timeout of
      // 900 and that clock at 700, the wait is 200; a time already past gives 0, so the deadline
      // equals `start` and is due at once.
      wait = s.timeout > now ? s.timeout - now : 0;
    }
    Classified c{Classified::clock};
    // Saturates, since start + wait could wrap round to a small number and end the wait at once.
    // UINT64_MAX then stands for no deadline, which poll_oneoff() tests for.
    c.deadline = wait > UINT64_MAX - start ? UINT64_MAX : start + wait;
    return c;
  }
  if (s.type != eventtype::fd_read && s.type != eventtype::fd_write) return {Classified::failed, Errno::inval};
  bool for_write = s.type == eventtype::fd_write;
  FdEntry *e;
  Need need{Kind::pollable, for_write ? rights::fd_write : rights::fd_read};
  if (Errno err = ctx.fds.lookup(s.fd, need, e); err != Errno::success) return {Classified::failed, err};
  Filetype t = e->file->filetype();
  int hfd = e->file->host_fd();
  // poll() calls a regular file ready every time and gives no byte count, so such files are left
  // to File::ready(), which is passed nbytes to fill in.
  if (hfd >= 0 && t != Filetype::regular_file && t != Filetype::block_device) {
    Classified c{Classified::polled};
    c.host_fd = hfd;
    return c;
  }
  // In-memory pipes and regular files are always ready.
  Classified c{Classified::ready};
  c.file = e->file.get();
  return c;
}

}  // namespace

// Two passes over the guest's subscriptions: one finds the earliest clock and
// the host descriptors to wait on, the other, after the wait, reports. Only
// the host descriptors are kept in between.
Errno poll_oneoff(WasiCtx &ctx, PollIo &io) {
  const size_t n = io.count();
  if (n == 0) return Errno::inval;
  // One start time serves both passes, so a relative clock gets the same deadline in each.
  const uint64_t start = monotonic_ns();

  uint64_t earliest = UINT64_MAX;
  size_t earliest_index = SIZE_MAX;
  bool immediate = false;
  std::vector<struct pollfd> pollfds;
  for (size_t i = 0; i < n; ++i) {
    Subscription s = io.subscription(i);
    Classified c = classify(ctx, s, start);
    switch (c.kind) {
      case Classified::clock:
        if (c.deadline < earliest) {
          earliest = c.deadline;
          earliest_index = i;
        }
        break;
      case Classified::polled:
        pollfds.push_back({c.host_fd, static_cast<short>(s.type == eventtype::fd_write ? POLLOUT : POLLIN), 0});
        break;
      default:
        // Failed and ready subscriptions already have an event to report, so the call must not
        // wait.
        immediate = true;
    }
  }

  auto poll_host = [&](int timeout_ms) -> Errno {
    int r;
    do {
      r = ::poll(pollfds.data(), pollfds.size(), timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? last_errno() : Errno::success;
  };
  auto any_polled = [&] {
    return std::any_of(pollfds.begin(), pollfds.end(), [](const struct pollfd &p) { return p.revents != 0; });
  };

  // Wait until something is ready or the earliest clock runs out, and never
  // past the run's time limit.
  uint64_t now = start;
  // On a tie the guest's clock wins, so a timer that ends exactly at the limit is reported as an
  // event and not as a timeout.
  const bool bounded = ctx.deadline_ns < earliest;
  const uint64_t until_ns = bounded ? ctx.deadline_ns : earliest;
  if (immediate) {
    // A zero timeout gathers what is ready now, so host descriptors aren't passed over because
    // another subscription needed no wait. `now` stays at `start`, so a relative clock is due here
    // just when its timeout was zero.
    if (!pollfds.empty())
      if (Errno e = poll_host(0); e != Errno::success) return e;
  } else if (earliest == UINT64_MAX && pollfds.empty()) {
    // Reached when the subscriptions are all clocks whose deadlines saturated; the call returns
    // with no events.
    return Errno::success;  // nothing can ever happen
  } else {
    // The output's receiver sends what it holds before the guest waits.
    if (ctx.output && (until_ns == UINT64_MAX || until_ns > monotonic_ns()) && !ctx.output->waiting())
      return Errno::pipe;
    for (;;) {
      now = monotonic_ns();
      if (until_ns != UINT64_MAX && now >= until_ns) {
        // Time has run out, yet the host descriptors get one last look, so data that has arrived
        // by now is reported along with the clock.
        if (!pollfds.empty())
          if (Errno e = poll_host(0); e != Errno::success) return e;
        break;
      }
      if (!pollfds.empty()) {
        int timeout_ms = -1;
        if (until_ns != UINT64_MAX) {
          // Rounded up to whole milliseconds, as rounding down would turn the last fraction into a
          // timeout of 0 and make the loop spin. With 2,500,000 ns left, 3,499,999 / 1,000,000
          // gives 3.
          uint64_t ms = (until_ns - now + 999999) / 1000000;
          // A wait too long for an int is cut to INT_MAX; when poll() returns with nothing ready,
          // the loop works out what is left.
          timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        if (Errno e = poll_host(timeout_ms); e != Errno::success) return e;
        if (any_polled()) break;
        continue;
      }
      // until_ns is finite here: with no host descriptors and no clock deadline, the branch above
      // has already returned.
      const struct timespec until = timespec_of(until_ns);
      // The wake time is absolute, so a sleep broken off by a signal can be repeated without
      // growing longer. clock_nanosleep() returns its error instead of setting errno.
      int r = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      if (r != 0 && r != EINTR) return from_host_errno(r);
    }
  }

  // Report, in subscription order. A clock is due when its deadline, taken
  // from the same start, has passed by the time the wait ended.
  size_t next_polled = 0;
  size_t emitted = 0;
  for (size_t i = 0; i < n; ++i) {
    Subscription s = io.subscription(i);
    Classified c = classify(ctx, s, start);
    Event ev;
    ev.userdata = s.userdata;
    ev.type = s.type;
    switch (c.kind) {
      case Classified::failed:
        ev.error = c.error;
        break;
      case Classified::clock:
        // An absolute realtime deadline is worked out afresh in this pass, so if that clock was
        // set back during the wait it may now lie ahead. The index test still reports the clock
        // that ended the wait, so the guest isn't woken without its event.
        if (c.deadline > now && !(i == earliest_index && earliest <= now)) continue;
        break;
      case Classified::ready:
        ev.error = c.file->ready(s.type == eventtype::fd_write, ev.nbytes);
        break;
      case Classified::polled: {
        // pollfds has one entry for each polled subscription, in subscription order. The counter
        // must move on even when an entry has no event, or later subscriptions would be paired
        // with the wrong descriptor.
        const struct pollfd &p = pollfds[next_polled++];
        if (!p.revents) continue;
        if (p.revents & POLLNVAL) ev.error = Errno::badf;
        if (p.revents & POLLHUP) ev.flags = eventrwflags_hangup;
        break;
      }
    }
    io.emit(ev);
    ++emitted;
  }
  // The run's limit is reported when it cut the wait short and no event was found; an event found
  // by that last look is delivered with success instead.
  return bounded && emitted == 0 && now >= ctx.deadline_ns ? Errno::timedout : Errno::success;
}

namespace {
// No socket is ever handed to a guest, so none can be used either.
Errno socket_entry(WasiCtx &ctx, uint32_t fd, FdEntry *&e) {
  // notsup means that the lookup passed, since success is not returned from here. sock_accept()
  // and sock_shutdown() go on to check their arguments on that code, so a bad descriptor wins over
  // a bad argument.
  if (Errno err = ctx.fds.lookup(fd, {Kind::socket}, e); err != Errno::success) return err;
  return Errno::notsup;
}
}  // namespace

Errno sock_accept(WasiCtx &ctx, uint32_t fd, uint32_t flags, uint32_t &) {
  FdEntry *e;
  if (Errno err = socket_entry(ctx, fd, e); err != Errno::notsup) return err;
  if (flags & ~static_cast<uint32_t>(fdflags::nonblock)) return Errno::inval;
  return Errno::notsup;
}

Errno sock_recv(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec>, uint32_t, size_t &done, uint16_t &oflags) {
  // Both outputs are cleared first, as no path from here returns data.
  done = 0;
  oflags = 0;
  FdEntry *e;
  return socket_entry(ctx, fd, e);
}

Errno sock_send(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec>, uint32_t, size_t &done) {
  done = 0;
  FdEntry *e;
  return socket_entry(ctx, fd, e);
}

Errno sock_shutdown(WasiCtx &ctx, uint32_t fd, uint32_t how) {
  FdEntry *e;
  if (Errno err = socket_entry(ctx, fd, e); err != Errno::notsup) return err;
  // 1 and 2 are the receiving and sending sides and 3 is both; 0 names no side, so it is inval
  // along with 4 and above.
  if (how == 0 || how > 3) return Errno::inval;
  return Errno::notsup;
}

}  // namespace corvane::wasi::calls
