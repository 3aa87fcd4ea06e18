/*
 * Implements the objects behind the guest's descriptors: byte streams in memory, streams served by
 * a caller's function, and host files and directories. Each kind overrides the operations it
 * supports and inherits the base class's answers for the rest. The read position lives where the
 * data does: ReadPipe counts its own, OsFile leaves it to the kernel, and OsDir indexes a listing
 * it took earlier. The host-backed kinds turn system call failures into Errno values. The classes
 * are local here, and the make_ functions at the end hand them out as plain File pointers.
 */
#include "wasi/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/clock.h"

namespace corvane::wasi {

// Defaults: what a descriptor of a kind that lacks an operation answers.
Errno File::set_fdflags(uint16_t) { return Errno::notsup; }
Errno File::read(const struct iovec *, int, size_t &) { return Errno::badf; }
Errno File::write(const struct iovec *, int, size_t &) { return Errno::badf; }
Errno File::pread(const struct iovec *, int, uint64_t, size_t &) { return Errno::spipe; }
Errno File::pwrite(const struct iovec *, int, uint64_t, size_t &) { return Errno::spipe; }
Errno File::seek(int64_t, Whence, uint64_t &) { return Errno::spipe; }
Errno File::filestat(Filestat &out) {
  out = Filestat{};
  out.filetype = filetype();
  return Errno::success;
}
Errno File::set_size(uint64_t) { return Errno::inval; }
Errno File::set_times(uint64_t, uint64_t, uint16_t) { return Errno::notsup; }
Errno File::advise(uint64_t, uint64_t, Advice) { return Errno::spipe; }
Errno File::allocate(uint64_t, uint64_t) { return Errno::spipe; }
Errno File::sync() { return Errno::inval; }
Errno File::datasync() { return Errno::inval; }
Errno File::readdir(uint64_t, DirentSink &) { return Errno::notdir; }
// The default answers at once with 0 bytes; kinds that tell reading from writing override it.
Errno File::ready(bool, uint64_t &nbytes) {
  nbytes = 0;
  return Errno::success;
}

// Builds the pair that futimens takes, access time first. A value counts only when its flag is
// set: with mtim_now alone, times[0] becomes UTIME_OMIT and times[1] UTIME_NOW, and both numbers
// are ignored. Asking for a given time and the present one at once is contradictory, so it is
// EINVAL, as is an unknown flag.
Errno times_from_fstflags(uint64_t atim, uint64_t mtim, uint16_t flags, struct timespec times[2]) {
  if ((flags & ~fstflags::all) != 0) return Errno::inval;
  if ((flags & fstflags::atim) && (flags & fstflags::atim_now)) return Errno::inval;
  if ((flags & fstflags::mtim) && (flags & fstflags::mtim_now)) return Errno::inval;
  auto one = [](uint64_t value, bool set, bool now, struct timespec &ts) {
    if (set) {
      ts = timespec_of(value);
    } else {
      ts.tv_sec = 0;
      ts.tv_nsec = now ? UTIME_NOW : UTIME_OMIT;
    }
  };
  one(atim, flags & fstflags::atim, flags & fstflags::atim_now, times[0]);
  one(mtim, flags & fstflags::mtim, flags & fstflags::mtim_now, times[1]);
  return Errno::success;
}

namespace {

size_t iov_total(const struct iovec *iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// What every kind of standard input is to the guest: a readable stream.
class StdinFile : public File {
 public:
  Filetype filetype() const override { return Filetype::unknown; }
  Rights max_rights() const override {
    return rights::fd_read | rights::fd_fdstat_set_flags | rights::fd_filestat_get | rights::poll_fd_readwrite;
  }
  Errno set_fdflags(uint16_t flags) override { return flags == 0 ? Errno::success : Errno::notsup; }
};

// The guest's standard input: the context's bytes, shared, read once.
class ReadPipe final : public StdinFile {
 public:
  explicit ReadPipe(StdinBytes bytes) : bytes_(std::move(bytes)) {}
  // Fills the buffers in order until they or the bytes run out. With 10 bytes left and buffers of
  // 4 and 8, the copies are 4 and 6 and done is 10; the next read succeeds with 0, which is end of
  // file. A null bytes_ counts as empty input.
  Errno read(const struct iovec *iov, int count, size_t &done) override {
    done = 0;
    const size_t size = bytes_ ? bytes_->size() : 0;
    for (int i = 0; i < count && pos_ < size; ++i) {
      size_t n = std::min(iov[i].iov_len, size - pos_);
      // memcpy must not be given a null pointer even for 0 bytes, and an empty buffer may have
      // one.
      if (n) std::memcpy(iov[i].iov_base, bytes_->data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return Errno::success;
  }
  Errno ready(bool for_write, uint64_t &nbytes) override {
    if (for_write) return Errno::badf;
    nbytes = (bytes_ ? bytes_->size() : 0) - pos_;
    return Errno::success;
  }

 private:
  StdinBytes bytes_;
  size_t pos_ = 0;
};

// The guest's standard input from a caller's reader, one call per read.
class ReaderPipe final : public StdinFile {
 public:
  explicit ReaderPipe(StdinReader reader) : reader_(reader) {}
  // Serves the first buffer that has room and returns, even if more follow: a second call to the
  // reader might block while data is already in hand. Empty buffers are skipped without a call,
  // because the reader's 0 means end of input.
  Errno read(const struct iovec *iov, int count, size_t &done) override {
    done = 0;
    for (int i = 0; i < count; ++i) {
      if (iov[i].iov_len == 0) continue;
      if (ended_) return Errno::success;
      int64_t n = reader_.function(reader_.data, static_cast<char *>(iov[i].iov_base), iov[i].iov_len);
      // ended_ stays false after a failure, so the next read asks the reader again.
      if (n < 0) return Errno::io;
      if (n == 0) ended_ = true;
      // A reader that claims more than it was offered is held to the buffer's length, so 10 for a
      // buffer of 8 counts as 8.
      done = std::min(static_cast<size_t>(n), iov[i].iov_len);
      return Errno::success;
    }
    return Errno::success;
  }
  Errno ready(bool for_write, uint64_t &nbytes) override {
    if (for_write) return Errno::badf;
    nbytes = 0;
    return Errno::success;
  }

 private:
  StdinReader reader_;
  bool ended_ = false;
};

// The guest's standard output: appends to the shared output buffer.
class WritePipe final : public File {
 public:
  explicit WritePipe(StdoutBuf buffer) : buffer_(std::move(buffer)) {}
  Filetype filetype() const override { return Filetype::unknown; }
  Rights max_rights() const override {
    return rights::fd_write | rights::fd_fdstat_set_flags | rights::fd_filestat_get | rights::poll_fd_readwrite;
  }
  Errno set_fdflags(uint16_t flags) override {
    return (flags & ~(fdflags::append | fdflags::nonblock)) == 0 ? Errno::success : Errno::notsup;
  }
  // The limit takes a write whole or not at all, and is checked before anything is stored. Once
  // receiver_gone or exceeded is set, later writes fail too, whatever their size.
  Errno write(const struct iovec *iov, int count, size_t &done) override {
    size_t total = iov_total(iov, count);
    done = total;
    if (!buffer_) return Errno::success;  // no buffer: a sink
    OutputBuffer &out = *buffer_;
    // The buffer is shared, so its fields are read and changed under its lock. The handler below
    // runs with the lock held and must not write to the same buffer, which would lock the mutex
    // twice.
    std::lock_guard<std::mutex> guard(out.lock);
    if (out.receiver_gone) {
      done = 0;
      return Errno::pipe;
    }
    // Compares with the room left rather than adding, which could overflow, and the min keeps the
    // subtraction from wrapping. With a limit of 100 and 90 written, a write of 20 exceeds the 10
    // left and stores nothing; a write of 10 fits.
    if (out.exceeded || total > out.limit - std::min(out.written, out.limit)) {
      out.exceeded = true;
      done = 0;
      return Errno::fbig;
    }
    if (out.handler.function) {
      done = 0;
      for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        if (out.handler.function(out.handler.data, static_cast<const char *>(iov[i].iov_base), iov[i].iov_len) != 0) {
          out.receiver_gone = true;
          return Errno::pipe;
        }
        done += iov[i].iov_len;
        out.written += iov[i].iov_len;
      }
      return Errno::success;
    }
    for (int i = 0; i < count; ++i) out.bytes.append(iov[i].iov_base, iov[i].iov_len);
    out.written += total;
    return Errno::success;
  }
  Errno ready(bool for_write, uint64_t &nbytes) override {
    nbytes = 0;
    return for_write ? Errno::success : Errno::badf;
  }

 private:
  StdoutBuf buffer_;
};

// Any host descriptor that is not a directory.
class OsFile : public File {
 public:
  OsFile(UniqueFd fd, Filetype type) : fd_(std::move(fd)), type_(type) {}
  Filetype filetype() const override { return type_; }
  Rights max_rights() const override {
    if (type_ == Filetype::regular_file) return rights::regular_file;
    return rights::stream | rights::fd_sync | rights::fd_datasync;
  }
  int host_fd() const override { return fd_.get(); }

  uint16_t fdflags() const override {
    int fl = fcntl(fd_.get(), F_GETFL);
    if (fl < 0) return 0;
    uint16_t out = 0;
    if (fl & O_APPEND) out |= fdflags::append;
    if (fl & O_NONBLOCK) out |= fdflags::nonblock;
    // On Linux O_SYNC includes the O_DSYNC bit, so the full mask is compared first; a plain bit
    // test would report a dsync file as sync.
    if ((fl & O_SYNC) == O_SYNC) {
      out |= fdflags::sync;
    } else if (fl & O_DSYNC) {
      out |= fdflags::dsync;
    }
    return out;
  }
  // The new set replaces the old one for append and nonblock, and other status flags are passed
  // back as they were. Synchronisation flags pass when they equal those the file already has;
  // fdflags() doesn't report rsync, so a request with rsync is ENOTSUP.
  Errno set_fdflags(uint16_t flags) override {
    const uint16_t syncs = fdflags::dsync | fdflags::rsync | fdflags::sync;
    // Linux can't change the synchronisation flags of an open file.
    if ((flags & syncs) != (fdflags() & syncs) && (flags & syncs) != 0) return Errno::notsup;
    int fl = fcntl(fd_.get(), F_GETFL);
    if (fl < 0) return last_errno();
    fl &= ~(O_APPEND | O_NONBLOCK);
    if (flags & fdflags::append) fl |= O_APPEND;
    if (flags & fdflags::nonblock) fl |= O_NONBLOCK;
    if (fcntl(fd_.get(), F_SETFL, fl) < 0) return last_errno();
    return Errno::success;
  }

  Errno read(const struct iovec *iov, int count, size_t &done) override {
    ssize_t n = ::readv(fd_.get(), iov, count);
    if (n < 0) return last_errno();
    done = static_cast<size_t>(n);
    return Errno::success;
  }
  Errno write(const struct iovec *iov, int count, size_t &done) override {
    ssize_t n = ::writev(fd_.get(), iov, count);
    if (n < 0) return last_errno();
    done = static_cast<size_t>(n);
    return Errno::success;
  }
  Errno pread(const struct iovec *iov, int count, uint64_t offset, size_t &done) override {
    if (type_ != Filetype::regular_file && type_ != Filetype::block_device) return Errno::spipe;
    // A larger offset would turn negative in the cast to off_t.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Errno::inval;
    ssize_t n = ::preadv(fd_.get(), iov, count, static_cast<off_t>(offset));
    if (n < 0) return last_errno();
    done = static_cast<size_t>(n);
    return Errno::success;
  }
  Errno pwrite(const struct iovec *iov, int count, uint64_t offset, size_t &done) override {
    if (type_ != Filetype::regular_file && type_ != Filetype::block_device) return Errno::spipe;
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Errno::inval;
    ssize_t n;
    int fl = fcntl(fd_.get(), F_GETFL);
    if (fl >= 0 && (fl & O_APPEND)) {
      // pwritev on an O_APPEND file appends on Linux; honour the offset.
      n = ::pwritev2(fd_.get(), iov, count, static_cast<off_t>(offset), RWF_NOAPPEND);
      // A kernel without the flag refuses before writing, so the second call doesn't write the
      // bytes twice.
      if (n < 0 && errno == EOPNOTSUPP) n = ::pwritev(fd_.get(), iov, count, static_cast<off_t>(offset));
    } else {
      n = ::pwritev(fd_.get(), iov, count, static_cast<off_t>(offset));
    }
    if (n < 0) return last_errno();
    done = static_cast<size_t>(n);
    return Errno::success;
  }
  // A delta of 0 from the current place moves nothing and reports the position. A whence other
  // than set and cur is taken as end.
  Errno seek(int64_t delta, Whence whence, uint64_t &position) override {
    int w = whence == Whence::set ? SEEK_SET : whence == Whence::cur ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_.get(), static_cast<off_t>(delta), w);
    if (r < 0) return last_errno();
    position = static_cast<uint64_t>(r);
    return Errno::success;
  }

  Errno filestat(Filestat &out) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return last_errno();
    out = filestat_of(st);
    return Errno::success;
  }
  Errno set_size(uint64_t size) override {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Errno::inval;
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return last_errno();
    return Errno::success;
  }
  Errno set_times(uint64_t atim, uint64_t mtim, uint16_t flags) override {
    struct timespec times[2];
    if (Errno e = times_from_fstflags(atim, mtim, flags, times); e != Errno::success) return e;
    if (::futimens(fd_.get(), times) != 0) return last_errno();
    return Errno::success;
  }
  Errno advise(uint64_t offset, uint64_t len, Advice advice) override {
    // Indexed by the Advice value, so the order must match the enum's.
    static const int native[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL, POSIX_FADV_RANDOM,
                                 POSIX_FADV_WILLNEED, POSIX_FADV_DONTNEED,   POSIX_FADV_NOREUSE};
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > max || len > max) return Errno::inval;
    // posix_fadvise returns its error number and doesn't set errno, so the result is converted
    // directly.
    int r = ::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(len),
                            native[static_cast<int>(advice)]);
    return from_host_errno(r);
  }
  Errno allocate(uint64_t offset, uint64_t len) override {
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    // The first two tests leave both values below 2^63, so their sum fits in 64 unsigned bits and
    // the third can't wrap.
    if (offset > max || len > max || offset + len > max) return Errno::fbig;
    if (len == 0) return Errno::inval;
    int r = ::posix_fallocate(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(len));
    return from_host_errno(r);
  }
  Errno sync() override { return ::fsync(fd_.get()) == 0 ? Errno::success : last_errno(); }
  Errno datasync() override { return ::fdatasync(fd_.get()) == 0 ? Errno::success : last_errno(); }

  // For reading a regular file the count is what lies ahead: size 100 at position 30 gives 70, and
  // a position at or past the end gives 0. The seek by 0 just reads the position. Other cases
  // answer ready with 0 and don't ask the host.
  Errno ready(bool for_write, uint64_t &nbytes) override {
    nbytes = 0;
    if (type_ == Filetype::regular_file && !for_write) {
      struct stat st;
      off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
      if (::fstat(fd_.get(), &st) == 0 && pos >= 0 && st.st_size > pos) nbytes = static_cast<uint64_t>(st.st_size - pos);
    }
    return Errno::success;
  }

 protected:
  UniqueFd fd_;
  Filetype type_;
};

// A standard stream whose writes go to a caller's function.
class WriteSinkPipe final : public File {
 public:
  // data is kept as a bare pointer and handed to the sink on writes, so it must outlive this
  // object.
  WriteSinkPipe(WriteSink sink, void *data) : sink_(sink), data_(data) {}
  Filetype filetype() const override { return Filetype::unknown; }
  Rights max_rights() const override {
    return rights::fd_write | rights::fd_fdstat_set_flags | rights::fd_filestat_get | rights::poll_fd_readwrite;
  }
  Errno set_fdflags(uint16_t flags) override {
    return (flags & ~(fdflags::append | fdflags::nonblock)) == 0 ? Errno::success : Errno::notsup;
  }
  Errno write(const struct iovec *iov, int count, size_t &done) override {
    done = 0;
    for (int i = 0; i < count; ++i) {
      if (iov[i].iov_len == 0) continue;
      sink_(data_, static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
      done += iov[i].iov_len;
    }
    return Errno::success;
  }
  Errno ready(bool for_write, uint64_t &nbytes) override {
    nbytes = 0;
    return for_write ? Errno::success : Errno::badf;
  }

 private:
  WriteSink sink_;
  void *data_;
};

// The host process's own standard error; never closed by the guest.
class HostStderr final : public File {
 public:
  // Probed when first asked: most runs never ask.
  Filetype filetype() const override {
    if (!type_) type_ = probe();
    return *type_;
  }
  Rights max_rights() const override { return rights::stream; }
  int host_fd() const override { return STDERR_FILENO; }
  Errno set_fdflags(uint16_t flags) override { return flags == 0 ? Errno::success : Errno::notsup; }
  Errno write(const struct iovec *iov, int count, size_t &done) override {
    ssize_t n = ::writev(STDERR_FILENO, iov, count);
    if (n < 0) return last_errno();
    done = static_cast<size_t>(n);
    return Errno::success;
  }
  Errno sync() override { return Errno::success; }
  Errno datasync() override { return Errno::success; }
  Errno ready(bool for_write, uint64_t &nbytes) override {
    nbytes = 0;
    return for_write ? Errno::success : Errno::badf;
  }

 private:
  static Filetype probe() {
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode)) return Filetype::character_device;
    return Filetype::unknown;
  }
  mutable std::optional<Filetype> type_;
};

// Owns the descriptor of a host directory. A dir_fd() of 0 or more is what the table's check_kind
// takes as the mark of a directory.
class OsDir final : public File {
 public:
  explicit OsDir(UniqueFd fd) : fd_(std::move(fd)) {}
  Filetype filetype() const override { return Filetype::directory; }
  Rights max_rights() const override { return rights::directory; }
  Rights max_inheriting() const override { return rights::directory | rights::regular_file; }
  int dir_fd() const override { return fd_.get(); }
  int host_fd() const override { return fd_.get(); }
  Errno set_fdflags(uint16_t flags) override { return flags == 0 ? Errno::success : Errno::notsup; }
  Errno read(const struct iovec *, int, size_t &) override { return Errno::isdir; }
  Errno pread(const struct iovec *, int, uint64_t, size_t &) override { return Errno::isdir; }
  Errno write(const struct iovec *, int, size_t &) override { return Errno::isdir; }
  Errno pwrite(const struct iovec *, int, uint64_t, size_t &) override { return Errno::isdir; }
  Errno seek(int64_t, Whence, uint64_t &) override { return Errno::isdir; }
  Errno filestat(Filestat &out) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return last_errno();
    out = filestat_of(st);
    return Errno::success;
  }
  Errno set_size(uint64_t) override { return Errno::isdir; }
  Errno set_times(uint64_t atim, uint64_t mtim, uint16_t flags) override {
    struct timespec times[2];
    if (Errno e = times_from_fstflags(atim, mtim, flags, times); e != Errno::success) return e;
    if (::futimens(fd_.get(), times) != 0) return last_errno();
    return Errno::success;
  }
  Errno advise(uint64_t, uint64_t, Advice) override { return Errno::success; }
  Errno allocate(uint64_t, uint64_t) override { return Errno::isdir; }
  Errno sync() override { return ::fsync(fd_.get()) == 0 ? Errno::success : last_errno(); }
  Errno datasync() override { return ::fdatasync(fd_.get()) == 0 ? Errno::success : last_errno(); }

  // The cookie is the index to go on from. In a listing of five, a guest that took two entries
  // comes back with 2 and gets the third onwards, until the sink's take() returns false. With that
  // listing in place, a cookie of 5 or more yields nothing and succeeds; 0 takes a fresh one.
  Errno readdir(uint64_t cookie, DirentSink &sink) override {
    if (cookie == 0 || !have_snapshot_) {
      if (Errno e = take_snapshot(); e != Errno::success) return e;
    }
    for (uint64_t i = cookie; i < snapshot_.size() && sink.take(snapshot_[i]); ++i) {
    }
    return Errno::success;
  }

 private:
  // Positions are indexes into a listing taken when reading starts over.
  Errno take_snapshot() {
    // A new open of the same directory has an offset of its own and can be closed with the stream,
    // which leaves fd_ open and unmoved. A dup would share the offset, and a second listing would
    // start at the end.
    UniqueFd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return last_errno();
    DirStream dir = dir_stream(std::move(fd));
    if (!dir) return last_errno();
    snapshot_.clear();
    // readdir returns null both at the end and on failure, and errno tells them apart, so it is
    // cleared before the next call as well.
    errno = 0;
    while (struct dirent *ent = ::readdir(dir.get())) {
      Dirent d;
      d.name = ent->d_name;
      d.ino = ent->d_ino;
      switch (ent->d_type) {
        case DT_REG: d.type = Filetype::regular_file; break;
        case DT_DIR: d.type = Filetype::directory; break;
        case DT_LNK: d.type = Filetype::symbolic_link; break;
        case DT_CHR: d.type = Filetype::character_device; break;
        case DT_BLK: d.type = Filetype::block_device; break;
        case DT_SOCK: d.type = Filetype::socket_stream; break;
        // Some file systems leave the type unknown, and then the entry itself is asked, without
        // following a symbolic link. If that fails, say because it was just removed, it stays in
        // the list as unknown.
        default: {
          struct stat st;
          d.type = ::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? filetype_of_mode(st.st_mode)
                       : Filetype::unknown;
        }
      }
      d.next = snapshot_.size() + 1;
      snapshot_.push_back(std::move(d));
      errno = 0;
    }
    // Read before the stream is closed, as closing may change errno.
    Errno e = errno ? last_errno() : Errno::success;
    dir.reset();
    // A listing cut short by an error isn't used: the next readdir call takes a new one.
    have_snapshot_ = e == Errno::success;
    return e;
  }

  UniqueFd fd_;
  std::vector<Dirent> snapshot_;
  bool have_snapshot_ = false;
};

}  // namespace

std::unique_ptr<File> make_read_pipe(StdinBytes bytes) { return std::make_unique<ReadPipe>(std::move(bytes)); }
std::unique_ptr<File> make_read_pipe(StdinReader reader) { return std::make_unique<ReaderPipe>(reader); }
std::unique_ptr<File> make_write_pipe(StdoutBuf buffer) { return std::make_unique<WritePipe>(std::move(buffer)); }
std::unique_ptr<File> make_host_stderr() { return std::make_unique<HostStderr>(); }
std::unique_ptr<File> make_write_sink(WriteSink sink, void *data) { return std::make_unique<WriteSinkPipe>(sink, data); }
// The type comes from the caller and isn't probed; it decides the rights and whether pread and
// pwrite work, so it has to match the descriptor.
std::unique_ptr<File> make_os_file(UniqueFd fd, Filetype type) { return std::make_unique<OsFile>(std::move(fd), type); }
std::unique_ptr<File> make_os_dir(UniqueFd fd) { return std::make_unique<OsDir>(std::move(fd)); }

}  // namespace corvane::wasi
