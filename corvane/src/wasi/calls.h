// The WASI calls in host terms: descriptor lookups, rights checks and the
// work itself. Guest memory is never touched here; the handlers of
// preview1.cpp decode the arguments and encode the results.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasi/context.h"
#include "wasi/types.h"

namespace corvane::wasi::calls {

// WASI counts time in nanoseconds, so a time of 1500000000 is one and a half seconds. The value
// comes back through the reference because the return value is the Errno.
Errno clock_res_get(uint32_t id, uint64_t &resolution);
Errno clock_time_get(uint32_t id, uint64_t precision, uint64_t &time);
Errno random_get(uint8_t *buf, size_t len);
Errno proc_raise(uint32_t signal);
Errno sched_yield();

// The raw advice number has to be in range before it is cast for File::advise: OsFile uses it as
// an index into a table of six, so it can take 0 to 5.
Errno fd_advise(WasiCtx &ctx, uint32_t fd, uint64_t offset, uint64_t len, uint32_t advice);
Errno fd_allocate(WasiCtx &ctx, uint32_t fd, uint64_t offset, uint64_t len);
Errno fd_close(WasiCtx &ctx, uint32_t fd);
Errno fd_datasync(WasiCtx &ctx, uint32_t fd);
Errno fd_sync(WasiCtx &ctx, uint32_t fd);
Errno fd_fdstat_get(WasiCtx &ctx, uint32_t fd, Fdstat &out);
Errno fd_fdstat_set_flags(WasiCtx &ctx, uint32_t fd, uint32_t flags);
Errno fd_fdstat_set_rights(WasiCtx &ctx, uint32_t fd, Rights base, Rights inheriting);
Errno fd_filestat_get(WasiCtx &ctx, uint32_t fd, Filestat &out);
Errno fd_filestat_set_size(WasiCtx &ctx, uint32_t fd, uint64_t size);
// The flags are 32 bits wide here but 16 in File::set_times, so high bits must be refused before
// the narrowing: 0x10001 would arrive there as 1.
Errno fd_filestat_set_times(WasiCtx &ctx, uint32_t fd, uint64_t atim, uint64_t mtim, uint32_t flags);
// The span's length has to fit the int count of File::read. A read may stop short of the buffers'
// total, so callers go by done.
Errno fd_read(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, size_t &done);
Errno fd_write(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, size_t &done);
Errno fd_pread(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, uint64_t offset, size_t &done);
Errno fd_pwrite(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, uint64_t offset, size_t &done);
// The guest asks for the length first, to size the buffer it then passes for fd_prestat_dir_name;
// both concern the preopen path of the entry.
Errno fd_prestat_get(WasiCtx &ctx, uint32_t fd, uint32_t &name_len);
Errno fd_prestat_dir_name(WasiCtx &ctx, uint32_t fd, std::string &name);
// A cookie of 0 starts the listing over; to go on, the guest passes the next value of the last
// entry it took. The listing stops early when the sink's take() returns false.
Errno fd_readdir(WasiCtx &ctx, uint32_t fd, uint64_t cookie, DirentSink &sink);
Errno fd_renumber(WasiCtx &ctx, uint32_t from, uint32_t to);
Errno fd_seek(WasiCtx &ctx, uint32_t fd, int64_t delta, Whence whence, uint64_t &position);
Errno fd_tell(WasiCtx &ctx, uint32_t fd, uint64_t &position);

Errno path_create_directory(WasiCtx &ctx, uint32_t fd, std::string_view path);
Errno path_filestat_get(WasiCtx &ctx, uint32_t fd, uint32_t lookup, std::string_view path, Filestat &out);
Errno path_filestat_set_times(WasiCtx &ctx, uint32_t fd, uint32_t lookup, std::string_view path, uint64_t atim,
                              uint64_t mtim, uint32_t flags);
Errno path_link(WasiCtx &ctx, uint32_t old_fd, uint32_t lookup, std::string_view old_path, uint32_t new_fd,
                std::string_view new_path);
Errno path_open(WasiCtx &ctx, uint32_t fd, uint32_t lookup, std::string_view path, uint32_t oflags, Rights base,
                Rights inheriting, uint32_t fdflags, uint32_t &opened);
Errno path_readlink(WasiCtx &ctx, uint32_t fd, std::string_view path, std::string &target);
Errno path_remove_directory(WasiCtx &ctx, uint32_t fd, std::string_view path);
Errno path_rename(WasiCtx &ctx, uint32_t old_fd, std::string_view old_path, uint32_t new_fd,
                  std::string_view new_path);
Errno path_symlink(WasiCtx &ctx, std::string_view target, uint32_t fd, std::string_view path);
Errno path_unlink_file(WasiCtx &ctx, uint32_t fd, std::string_view path);

// The subscriptions of one poll_oneoff, read by index, and the place its
// events go; the call keeps a copy of neither.
class PollIo {
 public:
  virtual ~PollIo() = default;
  virtual size_t count() const = 0;
  // An index is good from 0 to count() - 1. The result is a value, so it doesn't depend on where
  // the implementation keeps the original.
  virtual Subscription subscription(size_t i) const = 0;
  virtual void emit(const Event &ev) = 0;  // in subscription order, at most count() times
};

// Waits for the first of the subscriptions and reports what happened.
Errno poll_oneoff(WasiCtx &ctx, PollIo &io);

Errno sock_accept(WasiCtx &ctx, uint32_t fd, uint32_t flags, uint32_t &accepted);
Errno sock_recv(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, uint32_t flags, size_t &done,
                uint16_t &oflags);
Errno sock_send(WasiCtx &ctx, uint32_t fd, std::span<const struct iovec> iov, uint32_t flags, size_t &done);
Errno sock_shutdown(WasiCtx &ctx, uint32_t fd, uint32_t how);

}  // namespace corvane::wasi::calls
