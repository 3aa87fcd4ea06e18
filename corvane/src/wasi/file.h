// File objects behind guest descriptors: in-memory pipes, the host's
// standard error, OS files and OS directories. Each call works in host terms
// and answers with a WASI errno.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wasi/os.h"
#include "base/output_buffer.h"
#include "wasi/types.h"

namespace corvane::wasi {

// Receives directory entries in order; false when it wants no more.
class DirentSink {
 public:
  virtual ~DirentSink() = default;
  virtual bool take(const Dirent &entry) = 0;
};

class File {
 public:
  virtual ~File() = default;

  virtual Filetype filetype() const = 0;
  // The most rights a descriptor of this object may carry, and hand on.
  virtual Rights max_rights() const = 0;
  virtual Rights max_inheriting() const { return 0; }
  // Host descriptor of a directory, the base of path lookups; -1 otherwise.
  virtual int dir_fd() const { return -1; }
  // Host descriptor of an OS-backed object; -1 for in-memory ones.
  virtual int host_fd() const { return -1; }

  virtual uint16_t fdflags() const { return 0; }
  virtual Errno set_fdflags(uint16_t flags);

  virtual Errno read(const struct iovec *iov, int count, size_t &done);
  virtual Errno write(const struct iovec *iov, int count, size_t &done);
  virtual Errno pread(const struct iovec *iov, int count, uint64_t offset, size_t &done);
  virtual Errno pwrite(const struct iovec *iov, int count, uint64_t offset, size_t &done);
  virtual Errno seek(int64_t delta, Whence whence, uint64_t &position);

  virtual Errno filestat(Filestat &out);
  virtual Errno set_size(uint64_t size);
  virtual Errno set_times(uint64_t atim, uint64_t mtim, uint16_t flags);
  virtual Errno advise(uint64_t offset, uint64_t len, Advice advice);
  virtual Errno allocate(uint64_t offset, uint64_t len);
  virtual Errno sync();
  virtual Errno datasync();

  // Entries from position `cookie` on, until the sink has enough.
  virtual Errno readdir(uint64_t cookie, DirentSink &sink);

  // Bytes ready for reading or room for writing, for poll_oneoff.
  virtual Errno ready(bool for_write, uint64_t &nbytes);
};

// Standard-stream file objects.
std::unique_ptr<File> make_read_pipe(StdinBytes bytes);         // reads once, then EOF
// Reads from a caller's function: bytes read, 0 at the end, negative on failure (EIO).
struct StdinReader {
  int64_t (*function)(void *data, char *buffer, size_t capacity) = nullptr;
  void *data = nullptr;
};
std::unique_ptr<File> make_read_pipe(StdinReader reader);
std::unique_ptr<File> make_write_pipe(StdoutBuf buffer);        // appends, or hands on, under buffer->lock
std::unique_ptr<File> make_host_stderr();                       // the process's fd 2
// Hands every write to `sink` as it happens.
using WriteSink = void (*)(void *data, const char *bytes, size_t count);
std::unique_ptr<File> make_write_sink(WriteSink sink, void *data);

// An OS file or other non-directory host descriptor.
std::unique_ptr<File> make_os_file(UniqueFd fd, Filetype type);
// An OS directory; its descriptor serves the path lookups beneath it.
std::unique_ptr<File> make_os_dir(UniqueFd fd);

// Applies the WASI timestamps to `times` for utimensat/futimens.
Errno times_from_fstflags(uint64_t atim, uint64_t mtim, uint16_t flags, struct timespec times[2]);

}  // namespace corvane::wasi
