// Guest-facing side of the host functions: decode the raw arguments, check
// them against guest memory, call the environment and encode the results.
#include <wasmtime.h>

#include <time.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.h"
#include "environ.h"
#include "serdes.h"
#include "wasi.h"

namespace corvane::wasi {

namespace {

// What a handler works with: the run's context, guest memory as it is at this call, and the raw
// argument slots, indexed by position in the function's signature.
struct Call {
  WasiCtx &ctx;
  GuestMemory mem;
  const wasmtime_val_raw_t *args;

  // Pointers and lengths are unsigned, but the slots are signed: -1 has to become 4294967295,
  // which the memory checks can judge, and not a negative offset.
  uint32_t u32(size_t i) const { return static_cast<uint32_t>(args[i].i32); }
  // The accessor must follow the signature in the table: for "iIi" the handler reads u32(0),
  // u64(1) and u32(2).
  uint64_t u64(size_t i) const { return static_cast<uint64_t>(args[i].i64); }

  // Guest text [ptr, ptr + len) as a view into guest memory.
  bool text(size_t ptr_arg, size_t len_arg, std::string_view &out) const {
    uint32_t len = u32(len_arg);
    const uint8_t *p = mem.at(u32(ptr_arg), len);
    if (!p) return false;
    // Guest text comes without a NUL, so the length has to travel with it. The view is good only
    // during this call, as the guest may change the bytes once it runs again.
    out = std::string_view(reinterpret_cast<const char *>(p), len);
    return true;
  }
};

// The memory's handle is looked up once and kept in the context, but its address and size are read
// afresh at each call, because a memory.grow in between may change both. The handle belongs to one
// store, so a context can't serve a second one. Without an exported memory named "memory" the
// result is an empty GuestMemory.
GuestMemory memory_of(WasiCtx &ctx, wasmtime_caller_t *caller) {
  wasmtime_context_t *store = wasmtime_caller_context(caller);
  if (!ctx.have_memory) {
    wasmtime_extern_t item;
    if (!wasmtime_caller_export_get(caller, "memory", 6, &item)) return {};
    if (item.kind != WASMTIME_EXTERN_MEMORY) {
      wasmtime_extern_delete(&item);
      return {};
    }
    ctx.memory = item.of.memory;
    ctx.have_memory = true;
  }
  return GuestMemory(wasmtime_memory_data(store, &ctx.memory), wasmtime_memory_data_size(store, &ctx.memory));
}

// The context travels as the store's data pointer, which is why the functions are registered
// without data of their own.
WasiCtx *ctx_of(wasmtime_caller_t *caller) {
  return static_cast<WasiCtx *>(wasmtime_context_get_data(wasmtime_caller_context(caller)));
}

wasm_trap_t *no_context() {
  static const char msg[] = "WASI host function called without a WASI context";
  return wasmtime_trap_new(msg, sizeof msg - 1);
}

// A trap when the run went past one of its bounds, else nullptr.
wasm_trap_t *out_of_bounds(const WasiCtx &ctx) {
  // `exceeded` is a mark left on the output by an earlier write; here it is only read.
  if (ctx.output && ctx.output->exceeded) {
    static const char msg[] = "standard output over its limit";
    return wasmtime_trap_new(msg, sizeof msg - 1);
  }
  // UINT64_MAX means no time limit and spares reading the clock.
  if (ctx.deadline_ns != UINT64_MAX) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is a point on the monotonic clock, not a duration. Seconds are scaled first: 3
    // s and 500 ns make 3000000500.
    if (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec) >= ctx.deadline_ns) {
      static const char msg[] = "time limit reached";
      return wasmtime_trap_new(msg, sizeof msg - 1);
    }
  }
  return nullptr;
}

using Handler = Errno (*)(Call &);

// Adapts a handler to the engine's callback type. The handler is a template argument, so each one
// gets a plain function of its own and needs no data pointer.
template <Handler H>
wasm_trap_t *thunk(void *, wasmtime_caller_t *caller, wasmtime_val_raw_t *args, size_t) {
  WasiCtx *ctx = ctx_of(caller);
  if (!ctx) return no_context();
  Call call{*ctx, memory_of(*ctx, caller), args};
  Errno e;
  try {
    e = H(call);
  } catch (const std::bad_alloc &) {
    // A guest asking for more than the host can allocate; nothing may unwind
    // into the engine.
    e = Errno::nomem;
  } catch (...) {
    // Other exceptions must not reach the engine either; the guest sees an I/O error.
    e = Errno::io;
  }
  // Results share the array with the arguments, so slot 0 is overwritten only after the handler
  // has read it.
  args[0].i32 = static_cast<int32_t>(e);
  // A call cut short by a bound comes back as an error, and the trap then stops the guest from
  // carrying on after it. Successful calls skip the check.
  if (e != Errno::success) return out_of_bounds(*ctx);
  return nullptr;
}

// proc_exit must not return to the guest, so it ends in a trap. The status is left in the context,
// which lets the run tell an exit from a real trap. It has no result and thus no errno slot, so it
// doesn't go through `thunk`.
wasm_trap_t *proc_exit_thunk(void *, wasmtime_caller_t *caller, wasmtime_val_raw_t *args, size_t) {
  WasiCtx *ctx = ctx_of(caller);
  if (!ctx) return no_context();
  int32_t status = args[0].i32;
  ctx->exit_code = status;
  // The fixed text takes 28 characters and the longest status 11, so the message is never cut and
  // `n` is its true length.
  char msg[64];
  int n = std::snprintf(msg, sizeof msg, "Exited with i32 exit status %" PRId32, status);
  return wasmtime_trap_new(msg, static_cast<size_t>(n));
}

// Results go to guest memory only after every output area has been checked,
// so a bad pointer never leaves a side effect half reported.
template <typename T>
Errno store(Call &c, uint32_t ptr, T value) {
  // Callers that have already checked the area with `fits` may ignore the result.
  return c.mem.store(ptr, value) ? Errno::success : Errno::fault;
}

// Path handlers answer any other lookup bit with `inval` instead of ignoring it.
constexpr uint32_t known_lookupflags = lookupflags::symlink_follow;

// --- args and environment ---------------------------------------------------

// The entries are copied as one block; their addresses follow their NULs.
Errno write_list(Call &c, const StringList &list, uint32_t ptrs, uint32_t buf) {
  const std::string_view bytes = list.bytes();
  // Guest pointers take 4 bytes each. The product is formed in 64 bits so that a large count can't
  // wrap to a small area.
  uint8_t *ptr_area = c.mem.at(ptrs, static_cast<uint64_t>(list.count()) * 4);
  uint8_t *buf_area = c.mem.at(buf, bytes.size());
  if (!ptr_area || !buf_area) return Errno::fault;
  std::size_t offset = 0;
  for (uint32_t i = 0; i < list.count(); ++i) {
    // This is an address in guest memory, not a host pointer. With entries "ab" and "c" and `buf`
    // 100, the block is 5 bytes long and the addresses are 100 and 103.
    uint32_t addr = buf + static_cast<uint32_t>(offset);
    // Copied bytewise because the guest's pointer area need not be aligned.
    std::memcpy(ptr_area + std::size_t{i} * 4, &addr, 4);
    // Relies on the list holding exactly count() entries, each ended by a NUL; otherwise memchr
    // would find nothing and the offset would be meaningless.
    const void *nul = std::memchr(bytes.data() + offset, 0, bytes.size() - offset);
    offset = static_cast<std::size_t>(static_cast<const char *>(nul) - bytes.data()) + 1;
  }
  // An empty list may have no data pointer, and memcpy must not be given a null one even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buf_area, bytes.data(), bytes.size());
  return Errno::success;
}

// The byte total includes the NULs: "ab" and "c" give a count of 2 and a size of 5, the room
// write_list will fill.
Errno write_sizes(Call &c, const StringList &list) {
  if (!c.mem.fits(c.u32(0), 4) || !c.mem.fits(c.u32(1), 4)) return Errno::fault;
  store(c, c.u32(0), list.count());
  store(c, c.u32(1), static_cast<uint32_t>(list.bytes().size()));
  return Errno::success;
}

Errno args_get(Call &c) { return write_list(c, *c.ctx.args, c.u32(0), c.u32(1)); }
Errno args_sizes_get(Call &c) { return write_sizes(c, *c.ctx.args); }
Errno environ_get(Call &c) { return write_list(c, *c.ctx.env, c.u32(0), c.u32(1)); }
Errno environ_sizes_get(Call &c) { return write_sizes(c, *c.ctx.env); }

// --- clocks, random, process ------------------------------------------------

Errno clock_res_get(Call &c) {
  if (!c.mem.fits(c.u32(1), 8)) return Errno::fault;
  uint64_t res;
  if (Errno e = host::clock_res_get(c.u32(0), res); e != Errno::success) return e;
  return store(c, c.u32(1), res);
}

Errno clock_time_get(Call &c) {
  if (!c.mem.fits(c.u32(2), 8)) return Errno::fault;
  uint64_t t;
  if (Errno e = host::clock_time_get(c.u32(0), c.u64(1), t); e != Errno::success) return e;
  return store(c, c.u32(2), t);
}

Errno random_get(Call &c) {
  // The random bytes are written straight into guest memory, so the whole range has to be checked
  // first.
  uint8_t *buf = c.mem.at(c.u32(0), c.u32(1));
  if (!buf) return Errno::fault;
  return host::random_get(buf, c.u32(1));
}

Errno proc_raise(Call &c) { return host::proc_raise(c.u32(0)); }
Errno sched_yield(Call &) { return host::sched_yield(); }

// --- descriptors ------------------------------------------------------------

Errno fd_advise(Call &c) { return host::fd_advise(c.ctx, c.u32(0), c.u64(1), c.u64(2), c.u32(3)); }
Errno fd_allocate(Call &c) { return host::fd_allocate(c.ctx, c.u32(0), c.u64(1), c.u64(2)); }
Errno fd_close(Call &c) { return host::fd_close(c.ctx, c.u32(0)); }
Errno fd_datasync(Call &c) { return host::fd_datasync(c.ctx, c.u32(0)); }
Errno fd_sync(Call &c) { return host::fd_sync(c.ctx, c.u32(0)); }

Errno fd_fdstat_get(Call &c) {
  uint8_t *out = c.mem.at(c.u32(1), serdes::fdstat_size);
  if (!out) return Errno::fault;
  Fdstat st;
  if (Errno e = host::fd_fdstat_get(c.ctx, c.u32(0), st); e != Errno::success) return e;
  // Reached only on success; after an error the guest's area is left as it was.
  serdes::encode_fdstat(st, out);
  return Errno::success;
}

Errno fd_fdstat_set_flags(Call &c) { return host::fd_fdstat_set_flags(c.ctx, c.u32(0), c.u32(1)); }
Errno fd_fdstat_set_rights(Call &c) { return host::fd_fdstat_set_rights(c.ctx, c.u32(0), c.u64(1), c.u64(2)); }

template <Abi A>
Errno fd_filestat_get(Call &c) {
  // The size checked and the layout encoded below must come from the same ABI, or the encoder
  // could write past the checked area.
  uint8_t *out = c.mem.at(c.u32(1), serdes::filestat_size(A));
  if (!out) return Errno::fault;
  Filestat st;
  if (Errno e = host::fd_filestat_get(c.ctx, c.u32(0), st); e != Errno::success) return e;
  serdes::encode_filestat(st, A, out);
  return Errno::success;
}

Errno fd_filestat_set_size(Call &c) { return host::fd_filestat_set_size(c.ctx, c.u32(0), c.u64(1)); }
Errno fd_filestat_set_times(Call &c) {
  return host::fd_filestat_set_times(c.ctx, c.u32(0), c.u64(1), c.u64(2), c.u32(3));
}

// fd_read, fd_write: (fd, iovs, iovs_len, result_ptr)
template <Errno (*Op)(WasiCtx &, uint32_t, const std::vector<struct iovec> &, size_t &)>
Errno transfer(Call &c) {
  // Checked before the transfer, because bytes already read or written can't be taken back if the
  // count has nowhere to go.
  if (!c.mem.fits(c.u32(3), 4)) return Errno::fault;
  std::vector<struct iovec> iov;
  // The operation gets no guest memory, so the list has to be turned into host addresses here,
  // before it is called.
  if (Errno e = serdes::load_iovecs(c.mem, c.u32(1), c.u32(2), iov); e != Errno::success) return e;
  size_t done = 0;
  if (Errno e = Op(c.ctx, c.u32(0), iov, done); e != Errno::success) return e;
  return store(c, c.u32(3), static_cast<uint32_t>(done));
}

// fd_pread, fd_pwrite: (fd, iovs, iovs_len, offset, result_ptr)
template <Errno (*Op)(WasiCtx &, uint32_t, const std::vector<struct iovec> &, uint64_t, size_t &)>
Errno positioned_transfer(Call &c) {
  // The 64-bit offset takes slot 3, which moves the result pointer to slot 4.
  if (!c.mem.fits(c.u32(4), 4)) return Errno::fault;
  std::vector<struct iovec> iov;
  if (Errno e = serdes::load_iovecs(c.mem, c.u32(1), c.u32(2), iov); e != Errno::success) return e;
  size_t done = 0;
  if (Errno e = Op(c.ctx, c.u32(0), iov, c.u64(3), done); e != Errno::success) return e;
  return store(c, c.u32(4), static_cast<uint32_t>(done));
}

Errno fd_prestat_get(Call &c) {
  uint8_t *out = c.mem.at(c.u32(1), serdes::prestat_size);
  if (!out) return Errno::fault;
  uint32_t len;
  if (Errno e = host::fd_prestat_get(c.ctx, c.u32(0), len); e != Errno::success) return e;
  // Gives only the name's length, from which the guest sizes its buffer for fd_prestat_dir_name.
  serdes::encode_prestat_dir(len, out);
  return Errno::success;
}

Errno fd_prestat_dir_name(Call &c) {
  std::string name;
  if (Errno e = host::fd_prestat_dir_name(c.ctx, c.u32(0), name); e != Errno::success) return e;
  // A buffer that is too small is an error, not a reason to shorten the name. A larger one is
  // fine: just the name's bytes are checked and written, without a NUL.
  if (c.u32(2) < name.size()) return Errno::nametoolong;
  uint8_t *out = c.mem.at(c.u32(1), name.size());
  if (!out) return Errno::fault;
  std::memcpy(out, name.data(), name.size());
  return Errno::success;
}

Errno fd_readdir(Call &c) {
  uint32_t len = c.u32(2);
  uint8_t *buf = c.mem.at(c.u32(1), len);
  if (!buf || !c.mem.fits(c.u32(4), 4)) return Errno::fault;
  std::vector<Dirent> entries;
  if (Errno e = host::fd_readdir(c.ctx, c.u32(0), c.u64(3), len, entries); e != Errno::success) return e;
  size_t used = 0;
  for (const Dirent &d : entries) {
    if (used >= len) break;
    // Each entry is offered only the space left: with `len` 100 and 80 bytes used, the next one
    // gets 20.
    used += serdes::encode_dirent(d, buf + used, len - used);
  }
  // A count below `len` tells the guest that the listing has ended; a full buffer means there may
  // be more to ask for.
  return store(c, c.u32(4), static_cast<uint32_t>(used));
}

Errno fd_renumber(Call &c) { return host::fd_renumber(c.ctx, c.u32(0), c.u32(1)); }

template <Abi A>
Errno fd_seek(Call &c) {
  Whence whence;
  // The numbering of the seek origins depends on the ABI, so the raw value must not be passed on
  // undecoded.
  if (Errno e = serdes::decode_whence(c.u32(2), A, whence); e != Errno::success) return e;
  if (!c.mem.fits(c.u32(3), 8)) return Errno::fault;
  uint64_t pos;
  // The offset is signed, since a seek may go backwards.
  if (Errno e = host::fd_seek(c.ctx, c.u32(0), static_cast<int64_t>(c.u64(1)), whence, pos); e != Errno::success)
    return e;
  return store(c, c.u32(3), pos);
}

Errno fd_tell(Call &c) {
  if (!c.mem.fits(c.u32(1), 8)) return Errno::fault;
  uint64_t pos;
  if (Errno e = host::fd_tell(c.ctx, c.u32(0), pos); e != Errno::success) return e;
  return store(c, c.u32(1), pos);
}

// --- paths ------------------------------------------------------------------

Errno path_create_directory(Call &c) {
  std::string_view path;
  if (!c.text(1, 2, path)) return Errno::fault;
  return host::path_create_directory(c.ctx, c.u32(0), path);
}

template <Abi A>
Errno path_filestat_get(Call &c) {
  std::string_view path;
  if (!c.text(2, 3, path)) return Errno::fault;
  uint8_t *out = c.mem.at(c.u32(4), serdes::filestat_size(A));
  if (!out) return Errno::fault;
  // Flags are judged after the pointers, so a call that is wrong in both reports `fault`.
  if (c.u32(1) & ~known_lookupflags) return Errno::inval;
  Filestat st;
  if (Errno e = host::path_filestat_get(c.ctx, c.u32(0), c.u32(1), path, st); e != Errno::success) return e;
  serdes::encode_filestat(st, A, out);
  return Errno::success;
}

Errno path_filestat_set_times(Call &c) {
  std::string_view path;
  if (!c.text(2, 3, path)) return Errno::fault;
  if (c.u32(1) & ~known_lookupflags) return Errno::inval;
  return host::path_filestat_set_times(c.ctx, c.u32(0), c.u32(1), path, c.u64(4), c.u64(5), c.u32(6));
}

Errno path_link(Call &c) {
  std::string_view old_path, new_path;
  // Two pairs of directory and path: slot 0 with slots 2 and 3 for the old name, slot 4 with slots
  // 5 and 6 for the new one. The flags in slot 1 go with the old path.
  if (!c.text(2, 3, old_path) || !c.text(5, 6, new_path)) return Errno::fault;
  if (c.u32(1) & ~known_lookupflags) return Errno::inval;
  return host::path_link(c.ctx, c.u32(0), c.u32(1), old_path, c.u32(4), new_path);
}

Errno path_open(Call &c) {
  std::string_view path;
  if (!c.text(2, 3, path)) return Errno::fault;
  // Must come before the open: otherwise a bad pointer would leave the guest with an open
  // descriptor whose number it never learns.
  if (!c.mem.fits(c.u32(8), 4)) return Errno::fault;
  if (c.u32(1) & ~known_lookupflags) return Errno::inval;
  uint32_t opened;
  if (Errno e = host::path_open(c.ctx, c.u32(0), c.u32(1), path, c.u32(4), c.u64(5), c.u64(6), c.u32(7), opened);
      e != Errno::success)
    return e;
  return store(c, c.u32(8), opened);
}

Errno path_readlink(Call &c) {
  std::string_view path;
  if (!c.text(1, 2, path)) return Errno::fault;
  uint32_t len = c.u32(4);
  uint8_t *buf = c.mem.at(c.u32(3), len);
  if (!buf || !c.mem.fits(c.u32(5), 4)) return Errno::fault;
  std::string target;
  if (Errno e = host::path_readlink(c.ctx, c.u32(0), path, target); e != Errno::success) return e;
  // A longer target is cut without an error, unlike in fd_prestat_dir_name: 10 bytes into a buffer
  // of 4 store 4 and report 4.
  size_t n = target.size() < len ? target.size() : len;
  std::memcpy(buf, target.data(), n);
  return store(c, c.u32(5), static_cast<uint32_t>(n));
}

Errno path_remove_directory(Call &c) {
  std::string_view path;
  if (!c.text(1, 2, path)) return Errno::fault;
  return host::path_remove_directory(c.ctx, c.u32(0), path);
}

Errno path_rename(Call &c) {
  std::string_view old_path, new_path;
  // Each path follows its own directory descriptor, in slots 0 and 3.
  if (!c.text(1, 2, old_path) || !c.text(4, 5, new_path)) return Errno::fault;
  return host::path_rename(c.ctx, c.u32(0), old_path, c.u32(3), new_path);
}

Errno path_symlink(Call &c) {
  std::string_view target, path;
  // The link's target comes first and has no directory descriptor; slot 2 belongs to the path of
  // the new link.
  if (!c.text(0, 1, target) || !c.text(3, 4, path)) return Errno::fault;
  return host::path_symlink(c.ctx, target, c.u32(2), path);
}

Errno path_unlink_file(Call &c) {
  std::string_view path;
  if (!c.text(1, 2, path)) return Errno::fault;
  return host::path_unlink_file(c.ctx, c.u32(0), path);
}

// --- polling and sockets ----------------------------------------------------

template <Abi A>
Errno poll_oneoff(Call &c) {
  uint32_t n = c.u32(2);
  const uint64_t sub_size = serdes::subscription_size(A);
  // `sub_size` is 64 bits wide, so the product can't wrap even for the largest `n`.
  if (!c.mem.fits(c.u32(0), n * sub_size)) return Errno::fault;
  uint8_t *out = c.mem.at(c.u32(1), static_cast<uint64_t>(n) * serdes::event_size);
  if (!out || !c.mem.fits(c.u32(3), 4)) return Errno::fault;
  // Allocated only once the guest's whole array is known to fit, so the size of guest memory
  // limits `n`.
  std::vector<Subscription> subs(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (Errno e = serdes::load_subscription(c.mem, c.u32(0) + static_cast<uint32_t>(i * sub_size), A, subs[i]);
        e != Errno::success)
      return e;
  }
  std::vector<Event> events;
  if (Errno e = host::poll_oneoff(c.ctx, subs, events); e != Errno::success) return e;
  // The events may overlap the subscriptions; they were all read above.
  size_t count = events.size() < n ? events.size() : n;
  // `count` is at most `n`, which keeps the writes within the area checked for `n` events.
  for (size_t i = 0; i < count; ++i) serdes::encode_event(events[i], out + i * serdes::event_size);
  return store(c, c.u32(3), static_cast<uint32_t>(count));
}

Errno sock_accept(Call &c) {
  // Checked before accepting, so that no accepted connection is left without its descriptor being
  // reported.
  if (!c.mem.fits(c.u32(2), 4)) return Errno::fault;
  uint32_t fd;
  if (Errno e = host::sock_accept(c.ctx, c.u32(0), c.u32(1), fd); e != Errno::success) return e;
  return store(c, c.u32(2), fd);
}

Errno sock_recv(Call &c) {
  // There are two results, a 4-byte count and 2-byte flags. Both areas are checked before
  // receiving, as received data may be gone from the socket afterwards.
  if (!c.mem.fits(c.u32(4), 4) || !c.mem.fits(c.u32(5), 2)) return Errno::fault;
  std::vector<struct iovec> iov;
  if (Errno e = serdes::load_iovecs(c.mem, c.u32(1), c.u32(2), iov); e != Errno::success) return e;
  size_t done;
  uint16_t oflags;
  if (Errno e = host::sock_recv(c.ctx, c.u32(0), iov, c.u32(3), done, oflags); e != Errno::success) return e;
  // Can't fail after the check above, so the result is dropped.
  store(c, c.u32(4), static_cast<uint32_t>(done));
  return store(c, c.u32(5), oflags);
}

Errno sock_send(Call &c) {
  // Checked first, since data once sent can't be called back.
  if (!c.mem.fits(c.u32(4), 4)) return Errno::fault;
  std::vector<struct iovec> iov;
  if (Errno e = serdes::load_iovecs(c.mem, c.u32(1), c.u32(2), iov); e != Errno::success) return e;
  size_t done;
  if (Errno e = host::sock_send(c.ctx, c.u32(0), iov, c.u32(3), done); e != Errno::success) return e;
  return store(c, c.u32(4), static_cast<uint32_t>(done));
}

Errno sock_shutdown(Call &c) { return host::sock_shutdown(c.ctx, c.u32(0), c.u32(1)); }

// --- the tables -------------------------------------------------------------

struct HostFunc {
  // The strings are literals, so entries can be copied and own nothing.
  const char *name;
  const char *params;   // 'i' i32, 'I' i64
  // An empty string means no result, as for proc_exit.
  const char *results;
  wasmtime_func_unchecked_callback_t callback;
};

// The table for one ABI; handlers whose layouts or numbering differ between the two are
// instantiated with `A`, the others are shared. The linker compares a signature with the guest's
// import, but nothing compares it with the slots the handler reads, so a change to one has to be
// made in the other too.
template <Abi A>
std::vector<HostFunc> functions() {
  std::vector<HostFunc> list = {
      {"args_get", "ii", "i", thunk<args_get>},
      {"args_sizes_get", "ii", "i", thunk<args_sizes_get>},
      {"environ_get", "ii", "i", thunk<environ_get>},
      {"environ_sizes_get", "ii", "i", thunk<environ_sizes_get>},
      {"clock_res_get", "ii", "i", thunk<clock_res_get>},
      {"clock_time_get", "iIi", "i", thunk<clock_time_get>},
      {"fd_advise", "iIIi", "i", thunk<fd_advise>},
      {"fd_allocate", "iII", "i", thunk<fd_allocate>},
      {"fd_close", "i", "i", thunk<fd_close>},
      {"fd_datasync", "i", "i", thunk<fd_datasync>},
      {"fd_fdstat_get", "ii", "i", thunk<fd_fdstat_get>},
      {"fd_fdstat_set_flags", "ii", "i", thunk<fd_fdstat_set_flags>},
      {"fd_fdstat_set_rights", "iII", "i", thunk<fd_fdstat_set_rights>},
      {"fd_filestat_get", "ii", "i", thunk<fd_filestat_get<A>>},
      {"fd_filestat_set_size", "iI", "i", thunk<fd_filestat_set_size>},
      {"fd_filestat_set_times", "iIIi", "i", thunk<fd_filestat_set_times>},
      {"fd_pread", "iiiIi", "i", thunk<positioned_transfer<host::fd_pread>>},
      {"fd_prestat_get", "ii", "i", thunk<fd_prestat_get>},
      {"fd_prestat_dir_name", "iii", "i", thunk<fd_prestat_dir_name>},
      {"fd_pwrite", "iiiIi", "i", thunk<positioned_transfer<host::fd_pwrite>>},
      {"fd_read", "iiii", "i", thunk<transfer<host::fd_read>>},
      {"fd_readdir", "iiiIi", "i", thunk<fd_readdir>},
      {"fd_renumber", "ii", "i", thunk<fd_renumber>},
      {"fd_seek", "iIii", "i", thunk<fd_seek<A>>},
      {"fd_sync", "i", "i", thunk<fd_sync>},
      {"fd_tell", "ii", "i", thunk<fd_tell>},
      {"fd_write", "iiii", "i", thunk<transfer<host::fd_write>>},
      {"path_create_directory", "iii", "i", thunk<path_create_directory>},
      {"path_filestat_get", "iiiii", "i", thunk<path_filestat_get<A>>},
      {"path_filestat_set_times", "iiiiIIi", "i", thunk<path_filestat_set_times>},
      {"path_link", "iiiiiii", "i", thunk<path_link>},
      {"path_open", "iiiiiIIii", "i", thunk<path_open>},
      {"path_readlink", "iiiiii", "i", thunk<path_readlink>},
      {"path_remove_directory", "iii", "i", thunk<path_remove_directory>},
      {"path_rename", "iiiiii", "i", thunk<path_rename>},
      {"path_symlink", "iiiii", "i", thunk<path_symlink>},
      {"path_unlink_file", "iii", "i", thunk<path_unlink_file>},
      {"poll_oneoff", "iiii", "i", thunk<poll_oneoff<A>>},
      {"proc_exit", "i", "", proc_exit_thunk},
      {"proc_raise", "i", "i", thunk<proc_raise>},
      {"sched_yield", "", "i", thunk<sched_yield>},
      {"random_get", "ii", "i", thunk<random_get>},
      {"sock_recv", "iiiiii", "i", thunk<sock_recv>},
      {"sock_send", "iiiii", "i", thunk<sock_send>},
      {"sock_shutdown", "ii", "i", thunk<sock_shutdown>},
  };
  // A preview0 module that imports sock_accept finds no definition.
  if (A == Abi::preview1) list.push_back({"sock_accept", "iii", "i", thunk<sock_accept>});
  return list;
}

// "iIi" gives i32, i64, i32; any letter but 'I' counts as i32. The vector starts uninitialised, so
// each slot has to be filled before it is used.
wasm_valtype_vec_t valtypes(const char *signature) {
  wasm_valtype_vec_t vec;
  size_t n = std::strlen(signature);
  wasm_valtype_vec_new_uninitialized(&vec, n);
  for (size_t i = 0; i < n; ++i) vec.data[i] = wasm_valtype_new(signature[i] == 'I' ? WASM_I64 : WASM_I32);
  return vec;
}

// Stops at the first function that can't be defined; those before it stay in the linker.
Result<void> define_all(wasmtime_linker_t *linker, std::string_view module, const std::vector<HostFunc> &list) {
  for (const HostFunc &f : list) {
    wasm_valtype_vec_t params = valtypes(f.params);
    wasm_valtype_vec_t results = valtypes(f.results);
    // Takes over both vectors, so only the type is deleted later.
    wasm_functype_t *type = wasm_functype_new(&params, &results);
    wasmtime_error_t *err = wasmtime_linker_define_func_unchecked(
        linker, module.data(), module.size(), f.name, std::strlen(f.name), type, f.callback, nullptr, nullptr);
    // The linker doesn't take the type over, so it is deleted whether or not the definition
    // succeeded.
    wasm_functype_delete(type);
    if (err) {
      wasm_byte_vec_t msg;
      wasmtime_error_message(err, &msg);
      // Copies the engine's message before the message and the error are freed.
      std::string text = "can't define " + std::string(module) + "::" + f.name + ": " + std::string(msg.data, msg.size);
      wasm_byte_vec_delete(&msg);
      wasmtime_error_delete(err);
      return make_error(std::move(text));
    }
  }
  return success();
}

}  // namespace

Result<void> define_preview1(wasmtime_linker_t *linker) {
  // Built on the first call and then shared by later ones; C++ makes this initialisation
  // thread-safe.
  static const std::vector<HostFunc> list = functions<Abi::preview1>();
  return define_all(linker, "wasi_snapshot_preview1", list);
}

// The module name differs from preview1's, so both sets can be defined in one linker and each
// guest gets the layouts of the ABI it imports.
Result<void> define_preview0(wasmtime_linker_t *linker) {
  static const std::vector<HostFunc> list = functions<Abi::preview0>();
  return define_all(linker, "wasi_unstable", list);
}

}  // namespace corvane::wasi
