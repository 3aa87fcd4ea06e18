// Guest-facing side of the preview 1 calls: each handler checks its
// arguments against guest memory, calls the host side (calls.h) and encodes
// the results.
#include "wasi/preview1.h"

#include <time.h>
#include <wasmtime.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "wasi/calls.h"
#include "wasi/context.h"
#include "wasi/serdes.h"
#include "wasi/wasi.h"

namespace corvane::wasi {

// The cast is unchecked: the store's data must be a WasiCtx or null.
WasiCtx *context_of(wasmtime_caller_t *caller) {
  return static_cast<WasiCtx *>(wasmtime_context_get_data(wasmtime_caller_context(caller)));
}

// Finds the guest's memory by its export name once and keeps the handle in the context. A failed
// lookup is not remembered, so the next call tries again, and the caller gets an empty
// GuestMemory.
GuestMemory memory_of(WasiCtx &ctx, wasmtime_caller_t *caller) {
  wasmtime_context_t *store = wasmtime_caller_context(caller);
  if (!ctx.have_memory) {
    wasmtime_extern_t item;
    if (!wasmtime_caller_export_get(caller, "memory", 6, &item)) return {};
    // The export lookup hands over ownership of the item, so one of another kind has to be deleted
    // before giving up.
    if (item.kind != WASMTIME_EXTERN_MEMORY) {
      wasmtime_extern_delete(&item);
      return {};
    }
    ctx.memory = item.of.memory;
    ctx.have_memory = true;
  }
  // Address and size are read afresh on each call, because memory.grow can move or enlarge the
  // memory. For the same reason the result must not be kept beyond the current host call.
  return GuestMemory(wasmtime_memory_data(store, &ctx.memory), wasmtime_memory_data_size(store, &ctx.memory));
}

// The trap constructor takes an explicit length, so the closing NUL is left out of the count.
wasm_trap_t *no_context_trap() {
  static const char msg[] = "WASI host function called without a WASI context";
  return wasmtime_trap_new(msg, sizeof msg - 1);
}

// Picks the trap message for a limit the guest has run into, or returns null if none applies. The
// order decides when several hold: output over its limit is reported even if the deadline has
// passed as well.
wasm_trap_t *out_of_bounds(const WasiCtx &ctx) {
  if (ctx.output && ctx.output->exceeded) {
    static const char msg[] = "standard output over its limit";
    return wasmtime_trap_new(msg, sizeof msg - 1);
  }
  if (ctx.output && ctx.output->receiver_gone) {
    static const char msg[] = "the receiver of standard output went away";
    return wasmtime_trap_new(msg, sizeof msg - 1);
  }
  // UINT64_MAX stands for no deadline and saves reading the clock.
  if (ctx.deadline_ns != UINT64_MAX) {
    // The limit is inclusive: a clock reading equal to the deadline already counts as reached.
    if (monotonic_ns() >= ctx.deadline_ns) {
      static const char msg[] = "time limit reached";
      return wasmtime_trap_new(msg, sizeof msg - 1);
    }
  }
  return nullptr;
}

namespace detail {
// Builds the wasm signature of a handler. Handlers that return an Errno have one i32 result; the
// others have an empty result list. wasm_functype_new takes over both vectors, so they are not
// freed here, while the returned type belongs to the caller and define_host_functions() deletes
// it.
wasm_functype_t *functype(const wasm_valkind_t *params, size_t nparams, bool errno_result) {
  wasm_valtype_vec_t ps, rs;
  wasm_valtype_vec_new_uninitialized(&ps, nparams);
  for (size_t i = 0; i < nparams; ++i) ps.data[i] = wasm_valtype_new(params[i]);
  wasm_valtype_vec_new_uninitialized(&rs, errno_result ? 1 : 0);
  if (errno_result) rs.data[0] = wasm_valtype_new(WASM_I32);
  return wasm_functype_new(&ps, &rs);
}
}  // namespace detail

namespace preview1 {

namespace {

// Results go to guest memory only after every output area has been checked,
// so a bad pointer never leaves a side effect half reported.
template <typename T>
Errno store(Call &c, Ptr ptr, T value) {
  // T decides how many bytes are written, which is why callers cast a size_t count to uint32_t to
  // match their fits(ptr, 4) check.
  return c.mem.store(ptr, value) ? Errno::success : Errno::fault;
}

// Handlers reject a flags word with any bit outside this mask as inval.
constexpr uint32_t known_lookupflags = lookupflags::symlink_follow;

// --- args and environment ---------------------------------------------------

// The entries are copied as one block; their addresses follow their NULs.
Errno write_list(Call &c, const StringList &list, Ptr ptrs, Ptr buf) {
  // Copies the strings and fills the pointer array. With the entries "ls" and "-l" the block is
  // "ls\0-l\0"; for buf = 1000 the pointers become 1000 and 1003, since the first NUL sits at
  // offset 2 and the next entry starts one past it.
  const std::string_view bytes = list.bytes();
  // The count is widened before the multiplication, so the product cannot wrap at 32 bits and pass
  // the bounds check with too small a size.
  uint8_t *ptr_area = c.mem.at(ptrs, static_cast<uint64_t>(list.count()) * 4);
  uint8_t *buf_area = c.mem.at(buf, bytes.size());
  if (!ptr_area || !buf_area) return Errno::fault;
  std::size_t offset = 0;
  for (uint32_t i = 0; i < list.count(); ++i) {
    uint32_t addr = buf + static_cast<uint32_t>(offset);
    // The guest may pass an unaligned array, which memcpy copes with and a uint32_t store might
    // not.
    std::memcpy(ptr_area + std::size_t{i} * 4, &addr, 4);
    // The search result is used directly, so the block must hold a NUL for each entry that count()
    // reports.
    const void *nul = std::memchr(bytes.data() + offset, 0, bytes.size() - offset);
    offset = static_cast<std::size_t>(static_cast<const char *>(nul) - bytes.data()) + 1;
  }
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buf_area, bytes.data(), bytes.size());
  return Errno::success;
}

Errno write_sizes(Call &c, const StringList &list, Ptr count_out, Ptr bytes_out) {
  // With both places checked up front, the first store cannot fail, and its result is dropped.
  if (!c.mem.fits(count_out, 4) || !c.mem.fits(bytes_out, 4)) return Errno::fault;
  (void)store(c, count_out, list.count());
  return store(c, bytes_out, static_cast<uint32_t>(list.bytes().size()));
}

Errno args_get(Call &c, Ptr argv, Ptr buf) { return write_list(c, *c.ctx.args, argv, buf); }
// The sizes come from the same list that args_get copies, so a guest that allocates by them has
// exactly enough room.
Errno args_sizes_get(Call &c, Ptr argc, Ptr size) { return write_sizes(c, *c.ctx.args, argc, size); }
Errno environ_get(Call &c, Ptr environ, Ptr buf) { return write_list(c, *c.ctx.env, environ, buf); }
Errno environ_sizes_get(Call &c, Ptr count, Ptr size) { return write_sizes(c, *c.ctx.env, count, size); }

// --- clocks, random, process ------------------------------------------------

Errno clock_res_get(Call &c, uint32_t id, Ptr out) {
  if (!c.mem.fits(out, 8)) return Errno::fault;
  uint64_t res;
  // res has no value until the host call succeeds, so the early return also keeps an unset number
  // from reaching the guest.
  if (Errno e = calls::clock_res_get(id, res); e != Errno::success) return e;
  return store(c, out, res);
}

Errno clock_time_get(Call &c, uint32_t id, uint64_t precision, Ptr out) {
  if (!c.mem.fits(out, 8)) return Errno::fault;
  uint64_t t;
  if (Errno e = calls::clock_time_get(id, precision, t); e != Errno::success) return e;
  return store(c, out, t);
}

Errno random_get(Call &c, Ptr buf, uint32_t len) {
  // The random bytes go straight into guest memory, with no buffer in between.
  uint8_t *p = c.mem.at(buf, len);
  if (!p) return Errno::fault;
  return calls::random_get(p, len);
}

// Ends the guest by a trap, as the call must not return to it. The status is also left in the
// context, so that it can be read as a number and not only from the trap's message.
Exit proc_exit(Call &c, int32_t status) {
  c.ctx.exit_code = status;
  // The fixed text takes 28 characters and an int32_t at most 11, so the message fits and n is its
  // true length.
  char msg[64];
  int n = std::snprintf(msg, sizeof msg, "Exited with i32 exit status %" PRId32, status);
  return {wasmtime_trap_new(msg, static_cast<size_t>(n))};
}

Errno proc_raise(Call &, uint32_t signal) { return calls::proc_raise(signal); }
Errno sched_yield(Call &) { return calls::sched_yield(); }

// --- descriptors ------------------------------------------------------------

Errno fd_advise(Call &c, uint32_t fd, uint64_t offset, uint64_t len, uint32_t advice) {
  // Handlers with only scalar arguments touch no guest memory. They pass raw guest numbers on, so
  // judging the descriptor and the advice value is up to the host side.
  return calls::fd_advise(c.ctx, fd, offset, len, advice);
}
Errno fd_allocate(Call &c, uint32_t fd, uint64_t offset, uint64_t len) {
  return calls::fd_allocate(c.ctx, fd, offset, len);
}
Errno fd_close(Call &c, uint32_t fd) { return calls::fd_close(c.ctx, fd); }
Errno fd_datasync(Call &c, uint32_t fd) { return calls::fd_datasync(c.ctx, fd); }
Errno fd_sync(Call &c, uint32_t fd) { return calls::fd_sync(c.ctx, fd); }

Errno fd_fdstat_get(Call &c, uint32_t fd, Ptr out) {
  // The pointer is taken before the host call and written after it, so guest memory must not move
  // in between. The same holds for the other handlers that encode into a pointer from at().
  uint8_t *p = c.mem.at(out, serdes::fdstat_size);
  if (!p) return Errno::fault;
  Fdstat st;
  if (Errno e = calls::fd_fdstat_get(c.ctx, fd, st); e != Errno::success) return e;
  serdes::encode_fdstat(st, p);
  return Errno::success;
}

Errno fd_fdstat_set_flags(Call &c, uint32_t fd, uint32_t flags) { return calls::fd_fdstat_set_flags(c.ctx, fd, flags); }
Errno fd_fdstat_set_rights(Call &c, uint32_t fd, uint64_t base, uint64_t inheriting) {
  return calls::fd_fdstat_set_rights(c.ctx, fd, base, inheriting);
}

Errno fd_filestat_get(Call &c, uint32_t fd, Ptr out) {
  // Size and encoder are parameters because preview 0 runs the same code with its own 56-byte
  // layout.
  return fd_filestat_get_as(c, fd, out, serdes::filestat_size, serdes::encode_filestat);
}

Errno fd_filestat_set_size(Call &c, uint32_t fd, uint64_t size) { return calls::fd_filestat_set_size(c.ctx, fd, size); }
Errno fd_filestat_set_times(Call &c, uint32_t fd, uint64_t atim, uint64_t mtim, uint32_t flags) {
  return calls::fd_filestat_set_times(c.ctx, fd, atim, mtim, flags);
}

// The four vectored calls: the count's place is checked, the iovecs read,
// the call made and the bytes it moved stored.
template <class Move>
Errno vectored(Call &c, Ptr iovs, uint32_t iovs_len, Ptr count, Move move) {
  // This comes before the transfer because moved bytes cannot be taken back: a write whose count
  // had nowhere to go would leave the guest unaware of it.
  if (!c.mem.fits(count, 4)) return Errno::fault;
  serdes::HostIovecs iov;
  if (Errno e = serdes::load_iovecs(c.mem, iovs, iovs_len, iov); e != Errno::success) return e;
  size_t done = 0;
  // On failure the guest's count stays as it was, and only the errno tells what happened.
  if (Errno e = move(iov, done); e != Errno::success) return e;
  return store(c, count, static_cast<uint32_t>(done));
}

Errno fd_read(Call &c, uint32_t fd, Ptr iovs, uint32_t iovs_len, Ptr nread) {
  // The lambda captures by reference, which is fine because vectored() runs it before returning
  // and does not keep it.
  return vectored(c, iovs, iovs_len, nread,
                  [&](auto &iov, size_t &done) { return calls::fd_read(c.ctx, fd, iov, done); });
}

Errno fd_write(Call &c, uint32_t fd, Ptr iovs, uint32_t iovs_len, Ptr nwritten) {
  return vectored(c, iovs, iovs_len, nwritten,
                  [&](auto &iov, size_t &done) { return calls::fd_write(c.ctx, fd, iov, done); });
}

Errno fd_pread(Call &c, uint32_t fd, Ptr iovs, uint32_t iovs_len, uint64_t offset, Ptr nread) {
  // The offset travels inside the lambda, so vectored() needs no separate form for positioned
  // calls.
  return vectored(c, iovs, iovs_len, nread,
                  [&](auto &iov, size_t &done) { return calls::fd_pread(c.ctx, fd, iov, offset, done); });
}

Errno fd_pwrite(Call &c, uint32_t fd, Ptr iovs, uint32_t iovs_len, uint64_t offset, Ptr nwritten) {
  return vectored(c, iovs, iovs_len, nwritten,
                  [&](auto &iov, size_t &done) { return calls::fd_pwrite(c.ctx, fd, iov, offset, done); });
}

Errno fd_prestat_get(Call &c, uint32_t fd, Ptr out) {
  uint8_t *p = c.mem.at(out, serdes::prestat_size);
  if (!p) return Errno::fault;
  uint32_t len;
  // Only the length of the name is reported here; the guest allocates that much and fetches the
  // text with fd_prestat_dir_name.
  if (Errno e = calls::fd_prestat_get(c.ctx, fd, len); e != Errno::success) return e;
  serdes::encode_prestat_dir(len, p);
  return Errno::success;
}

Errno fd_prestat_dir_name(Call &c, uint32_t fd, Ptr path, uint32_t path_len) {
  std::string name;
  // The descriptor is looked up before the pointer is checked, since the number of bytes to check
  // is the length of the name.
  if (Errno e = calls::fd_prestat_dir_name(c.ctx, fd, name); e != Errno::success) return e;
  // A short buffer is refused, not filled in part: for a name of 5 bytes, path_len 4 gives
  // nametoolong, while 8 gets 5 bytes and no closing NUL.
  if (path_len < name.size()) return Errno::nametoolong;
  uint8_t *p = c.mem.at(path, name.size());
  if (!p) return Errno::fault;
  std::memcpy(p, name.data(), name.size());
  return Errno::success;
}

// Encodes entries into the guest's buffer until it is full; the last one may
// be cut, as the call's contract says.
class GuestDirents final : public DirentSink {
 public:
  GuestDirents(uint8_t *buf, size_t len) : buf_(buf), len_(len) {}
  bool take(const Dirent &d) override {
    // encode_dirent is given the room left and must not return more than that, or len_ - used_
    // would wrap around on the next entry.
    used_ += serdes::encode_dirent(d, buf_ + used_, len_ - used_);
    // Stops the listing once the buffer is exactly full. With 100 bytes and entries of 30, three
    // take 90, the fourth is cut to 10, and the answer is false.
    return used_ < len_;
  }
  size_t used() const { return used_; }

 private:
  uint8_t *buf_;
  size_t len_;
  size_t used_ = 0;
};

Errno fd_readdir(Call &c, uint32_t fd, Ptr buf, uint32_t buf_len, uint64_t cookie, Ptr bufused) {
  uint8_t *p = c.mem.at(buf, buf_len);
  // Both areas are checked before the listing starts, as the sink writes entries into the buffer
  // while the host side is still reading the directory.
  if (!p || !c.mem.fits(bufused, 4)) return Errno::fault;
  GuestDirents sink(p, buf_len);
  if (Errno e = calls::fd_readdir(c.ctx, fd, cookie, sink); e != Errno::success) return e;
  // A value below buf_len tells the guest that the directory has ended. A full buffer means there
  // may be more, to be fetched with a later cookie.
  return store(c, bufused, static_cast<uint32_t>(sink.used()));
}

Errno fd_renumber(Call &c, uint32_t fd, uint32_t to) { return calls::fd_renumber(c.ctx, fd, to); }

Errno fd_tell(Call &c, uint32_t fd, Ptr out) {
  if (!c.mem.fits(out, 8)) return Errno::fault;
  uint64_t pos;
  if (Errno e = calls::fd_tell(c.ctx, fd, pos); e != Errno::success) return e;
  return store(c, out, pos);
}

// --- paths ------------------------------------------------------------------

Errno path_create_directory(Call &c, uint32_t fd, Ptr path, uint32_t path_len) {
  std::string_view p;
  // A path range outside guest memory is a fault, reported before the flags or the descriptor are
  // looked at.
  if (!c.text(path, path_len, p)) return Errno::fault;
  return calls::path_create_directory(c.ctx, fd, p);
}

Errno path_filestat_get(Call &c, uint32_t fd, uint32_t flags, Ptr path, uint32_t path_len, Ptr out) {
  return path_filestat_get_as(c, fd, flags, path, path_len, out, serdes::filestat_size, serdes::encode_filestat);
}

Errno path_filestat_set_times(Call &c, uint32_t fd, uint32_t flags, Ptr path, uint32_t path_len, uint64_t atim,
                              uint64_t mtim, uint32_t fst_flags) {
  std::string_view p;
  if (!c.text(path, path_len, p)) return Errno::fault;
  // Unknown bits are refused here, so the host side sees only flags it can know.
  if (flags & ~known_lookupflags) return Errno::inval;
  return calls::path_filestat_set_times(c.ctx, fd, flags, p, atim, mtim, fst_flags);
}

Errno path_link(Call &c, uint32_t old_fd, uint32_t old_flags, Ptr old_path, uint32_t old_len, uint32_t new_fd,
                Ptr new_path, uint32_t new_len) {
  std::string_view from, to;
  if (!c.text(old_path, old_len, from) || !c.text(new_path, new_len, to)) return Errno::fault;
  // Only the old path has lookup flags; the new one names an entry yet to be made.
  if (old_flags & ~known_lookupflags) return Errno::inval;
  return calls::path_link(c.ctx, old_fd, old_flags, from, new_fd, to);
}

Errno path_open(Call &c, uint32_t fd, uint32_t dirflags, Ptr path, uint32_t path_len, uint32_t oflags,
                uint64_t base, uint64_t inheriting, uint32_t fdflags, Ptr opened_fd) {
  std::string_view p;
  if (!c.text(path, path_len, p)) return Errno::fault;
  // Checked before opening: otherwise a file could be opened, or even created, while the guest
  // never learned its descriptor number and could not close it.
  if (!c.mem.fits(opened_fd, 4)) return Errno::fault;
  if (dirflags & ~known_lookupflags) return Errno::inval;
  uint32_t opened;
  if (Errno e = calls::path_open(c.ctx, fd, dirflags, p, oflags, base, inheriting, fdflags, opened);
      e != Errno::success)
    return e;
  return store(c, opened_fd, opened);
}

Errno path_readlink(Call &c, uint32_t fd, Ptr path, uint32_t path_len, Ptr buf, uint32_t buf_len, Ptr bufused) {
  std::string_view p;
  if (!c.text(path, path_len, p)) return Errno::fault;
  uint8_t *out = c.mem.at(buf, buf_len);
  if (!out || !c.mem.fits(bufused, 4)) return Errno::fault;
  std::string target;
  if (Errno e = calls::path_readlink(c.ctx, fd, p, target); e != Errno::success) return e;
  // A long target is cut without an error: 10 bytes into a buffer of 4 stores 4 and reports 4. The
  // guest cannot tell this from an exact fit, and no NUL is added.
  size_t n = target.size() < buf_len ? target.size() : buf_len;
  std::memcpy(out, target.data(), n);
  return store(c, bufused, static_cast<uint32_t>(n));
}

Errno path_remove_directory(Call &c, uint32_t fd, Ptr path, uint32_t path_len) {
  std::string_view p;
  if (!c.text(path, path_len, p)) return Errno::fault;
  return calls::path_remove_directory(c.ctx, fd, p);
}

Errno path_rename(Call &c, uint32_t fd, Ptr old_path, uint32_t old_len, uint32_t new_fd, Ptr new_path,
                  uint32_t new_len) {
  std::string_view from, to;
  // Each path is paired with its own descriptor, so the two names may lie under different
  // directories.
  if (!c.text(old_path, old_len, from) || !c.text(new_path, new_len, to)) return Errno::fault;
  return calls::path_rename(c.ctx, fd, from, new_fd, to);
}

Errno path_symlink(Call &c, Ptr old_path, uint32_t old_len, uint32_t fd, Ptr new_path, uint32_t new_len) {
  std::string_view target, p;
  // The first string is the text to put into the link, not a path to look up; the descriptor
  // applies only to the second.
  if (!c.text(old_path, old_len, target) || !c.text(new_path, new_len, p)) return Errno::fault;
  return calls::path_symlink(c.ctx, target, fd, p);
}

Errno path_unlink_file(Call &c, uint32_t fd, Ptr path, uint32_t path_len) {
  std::string_view p;
  if (!c.text(path, path_len, p)) return Errno::fault;
  return calls::path_unlink_file(c.ctx, fd, p);
}

// --- polling and sockets ----------------------------------------------------

// Subscriptions are decoded from guest memory as the host asks for them and
// events encoded straight into it. Only when the event area overlaps the
// subscriptions are these copied first, so that no event overwrites one.
class GuestPoll final : public calls::PollIo {
 public:
  GuestPoll(const uint8_t *subs, uint32_t n, size_t sub_size, DecodeSubscription decode, uint8_t *out)
      : subs_(subs), n_(n), sub_size_(sub_size), decode_(decode), out_(out) {
    const size_t bytes = static_cast<size_t>(n) * sub_size;
    const uint8_t *events_end = out + static_cast<size_t>(n) * serdes::event_size;
    // Tests two half-open ranges for overlap, so areas that merely touch do not count. With two
    // 56-byte subscriptions at 0 to 112, events at 112 need no copy and events at 100 do. For n =
    // 0 both ranges are empty and nothing is copied.
    if (out < subs + bytes && subs < events_end) {
      copy_.assign(subs, subs + bytes);
      // From here on subs_ points into the object's own vector, so a copied GuestPoll would still
      // refer to the original's storage.
      subs_ = copy_.data();
    }
  }
  size_t count() const override { return n_; }
  // Decodes anew at each request and does not check i, which must be below count().
  Subscription subscription(size_t i) const override { return decode_(subs_ + i * sub_size_); }
  // Events are packed from the start in the order they are emitted, whatever subscription they
  // belong to. The area has room for count() of them and this is not checked, so the host side
  // must not emit more.
  void emit(const Event &ev) override { serdes::encode_event(ev, out_ + emitted_++ * serdes::event_size); }
  uint32_t emitted() const { return emitted_; }

 private:
  const uint8_t *subs_;
  uint32_t n_;
  size_t sub_size_;
  DecodeSubscription decode_;
  uint8_t *out_;
  uint32_t emitted_ = 0;
  std::vector<uint8_t> copy_;
};

Errno poll_oneoff(Call &c, Ptr in, Ptr out, uint32_t nsubscriptions, Ptr nevents) {
  return poll_oneoff_as(c, in, out, nsubscriptions, nevents, serdes::subscription_size, serdes::decode_subscription);
}

Errno sock_accept(Call &c, uint32_t fd, uint32_t flags, Ptr accepted_fd) {
  // Checked first, so that a connection is not accepted for a guest that cannot be told its
  // descriptor.
  if (!c.mem.fits(accepted_fd, 4)) return Errno::fault;
  uint32_t accepted;
  if (Errno e = calls::sock_accept(c.ctx, fd, flags, accepted); e != Errno::success) return e;
  return store(c, accepted_fd, accepted);
}

Errno sock_recv(Call &c, uint32_t fd, Ptr ri_data, uint32_t ri_data_len, uint32_t ri_flags, Ptr ro_datalen,
                Ptr ro_flags) {
  // The flags result is 16 bits wide, hence 2 bytes. Both places are checked before data is taken
  // from the socket, as received bytes could not be put back.
  if (!c.mem.fits(ro_datalen, 4) || !c.mem.fits(ro_flags, 2)) return Errno::fault;
  serdes::HostIovecs iov;
  if (Errno e = serdes::load_iovecs(c.mem, ri_data, ri_data_len, iov); e != Errno::success) return e;
  // Neither done nor oflags is preset, so the host side has to set both whenever it reports
  // success.
  size_t done;
  uint16_t oflags;
  if (Errno e = calls::sock_recv(c.ctx, fd, iov, ri_flags, done, oflags); e != Errno::success) return e;
  (void)store(c, ro_datalen, static_cast<uint32_t>(done));
  return store(c, ro_flags, oflags);
}

Errno sock_send(Call &c, uint32_t fd, Ptr si_data, uint32_t si_data_len, uint32_t si_flags, Ptr so_datalen) {
  // As with the vectored calls, the place for the count is verified before anything is sent.
  if (!c.mem.fits(so_datalen, 4)) return Errno::fault;
  serdes::HostIovecs iov;
  if (Errno e = serdes::load_iovecs(c.mem, si_data, si_data_len, iov); e != Errno::success) return e;
  size_t done;
  if (Errno e = calls::sock_send(c.ctx, fd, iov, si_flags, done); e != Errno::success) return e;
  return store(c, so_datalen, static_cast<uint32_t>(done));
}

Errno sock_shutdown(Call &c, uint32_t fd, uint32_t how) { return calls::sock_shutdown(c.ctx, fd, how); }

}  // namespace

// Stands outside the unnamed namespace because preview 0 calls it after renumbering whence: its 0
// for the current position arrives here as 1.
Errno fd_seek(Call &c, uint32_t fd, int64_t offset, uint32_t whence, Ptr newoffset) {
  Whence w;
  // Decoded before the pointer check, so a call with both a bad whence and a bad pointer gets the
  // error for whence.
  if (Errno e = serdes::decode_whence(whence, w); e != Errno::success) return e;
  if (!c.mem.fits(newoffset, 8)) return Errno::fault;
  uint64_t pos;
  if (Errno e = calls::fd_seek(c.ctx, fd, offset, w, pos); e != Errno::success) return e;
  return store(c, newoffset, pos);
}

// Shared by both previews. size and encode must belong together: only size bytes are checked, and
// the encoder writes through the bare pointer with no bound of its own.
Errno fd_filestat_get_as(Call &c, uint32_t fd, Ptr out, size_t size, EncodeFilestat encode) {
  uint8_t *p = c.mem.at(out, size);
  if (!p) return Errno::fault;
  Filestat st;
  if (Errno e = calls::fd_filestat_get(c.ctx, fd, st); e != Errno::success) return e;
  encode(st, p);
  return Errno::success;
}

Errno path_filestat_get_as(Call &c, uint32_t fd, uint32_t flags, Ptr path, uint32_t path_len, Ptr out, size_t size,
                           EncodeFilestat encode) {
  std::string_view p;
  if (!c.text(path, path_len, p)) return Errno::fault;
  uint8_t *o = c.mem.at(out, size);
  if (!o) return Errno::fault;
  // This comes after both pointer checks, so a call with a bad pointer and unknown flags answers
  // fault, not inval.
  if (flags & ~known_lookupflags) return Errno::inval;
  Filestat st;
  if (Errno e = calls::path_filestat_get(c.ctx, fd, flags, p, st); e != Errno::success) return e;
  encode(st, o);
  return Errno::success;
}

Errno poll_oneoff_as(Call &c, Ptr in, Ptr out, uint32_t n, Ptr nevents, size_t sub_size, DecodeSubscription decode) {
  // The size is computed in 64 bits. In 32 bits, 536870912 subscriptions of 56 bytes would
  // multiply to exactly 0 and pass the check.
  const uint8_t *subs = c.mem.at(in, static_cast<uint64_t>(n) * sub_size);
  uint8_t *events = c.mem.at(out, static_cast<uint64_t>(n) * serdes::event_size);
  // Must come before GuestPoll is built, whose constructor already does arithmetic on both
  // pointers and may copy from the first.
  if (!subs || !events || !c.mem.fits(nevents, 4)) return Errno::fault;
  GuestPoll io(subs, n, sub_size, decode, events);
  // If this fails, events already encoded stay in guest memory, but nevents is not written.
  if (Errno e = calls::poll_oneoff(c.ctx, io); e != Errno::success) return e;
  return store(c, nevents, io.emitted());
}

const std::vector<HostFunction> &functions() {
  // Built once, on the first call, and handed out by reference. Preview 0 picks its shared
  // handlers from this list by name, so removing or renaming an entry it needs makes
  // define_preview0() fail. Each string is the name under which the guest imports the function and
  // must be spelled exactly so.
  static const std::vector<HostFunction> list = {
      host_function<args_get>("args_get"),
      host_function<args_sizes_get>("args_sizes_get"),
      host_function<environ_get>("environ_get"),
      host_function<environ_sizes_get>("environ_sizes_get"),
      host_function<clock_res_get>("clock_res_get"),
      host_function<clock_time_get>("clock_time_get"),
      host_function<fd_advise>("fd_advise"),
      host_function<fd_allocate>("fd_allocate"),
      host_function<fd_close>("fd_close"),
      host_function<fd_datasync>("fd_datasync"),
      host_function<fd_fdstat_get>("fd_fdstat_get"),
      host_function<fd_fdstat_set_flags>("fd_fdstat_set_flags"),
      host_function<fd_fdstat_set_rights>("fd_fdstat_set_rights"),
      host_function<fd_filestat_get>("fd_filestat_get"),
      host_function<fd_filestat_set_size>("fd_filestat_set_size"),
      host_function<fd_filestat_set_times>("fd_filestat_set_times"),
      host_function<fd_pread>("fd_pread"),
      host_function<fd_prestat_get>("fd_prestat_get"),
      host_function<fd_prestat_dir_name>("fd_prestat_dir_name"),
      host_function<fd_pwrite>("fd_pwrite"),
      host_function<fd_read>("fd_read"),
      host_function<fd_readdir>("fd_readdir"),
      host_function<fd_renumber>("fd_renumber"),
      host_function<fd_seek>("fd_seek"),
      host_function<fd_sync>("fd_sync"),
      host_function<fd_tell>("fd_tell"),
      host_function<fd_write>("fd_write"),
      host_function<path_create_directory>("path_create_directory"),
      host_function<path_filestat_get>("path_filestat_get"),
      host_function<path_filestat_set_times>("path_filestat_set_times"),
      host_function<path_link>("path_link"),
      host_function<path_open>("path_open"),
      host_function<path_readlink>("path_readlink"),
      host_function<path_remove_directory>("path_remove_directory"),
      host_function<path_rename>("path_rename"),
      host_function<path_symlink>("path_symlink"),
      host_function<path_unlink_file>("path_unlink_file"),
      host_function<poll_oneoff>("poll_oneoff"),
      host_function<proc_exit>("proc_exit"),
      host_function<proc_raise>("proc_raise"),
      host_function<sched_yield>("sched_yield"),
      host_function<random_get>("random_get"),
      host_function<sock_accept>("sock_accept"),
      host_function<sock_recv>("sock_recv"),
      host_function<sock_send>("sock_send"),
      host_function<sock_shutdown>("sock_shutdown"),
  };
  return list;
}

}  // namespace preview1

// Registers the list under one module name and stops at the first failure, leaving the functions
// defined before it in the linker. The preview 0 code declares this function itself, so a change
// of signature has to be made in both places.
Result<void> define_host_functions(wasmtime_linker_t *linker, std::string_view module,
                                   const std::vector<HostFunction> &list) {
  for (const HostFunction &f : list) {
    wasm_functype_t *type = f.type();
    // The unchecked form passes raw argument slots, so a callback must read and write them exactly
    // as its type says. The two null arguments mean no per-function data or finalizer: handlers
    // find their state through the store, as context_of() does.
    wasmtime_error_t *err = wasmtime_linker_define_func_unchecked(
        linker, module.data(), module.size(), f.name, std::strlen(f.name), type, f.callback, nullptr, nullptr);
    // The linker does not take over the type, so it is deleted on success and failure alike.
    wasm_functype_delete(type);
    if (err) {
      wasm_byte_vec_t msg;
      wasmtime_error_message(err, &msg);
      // The text is copied before the message and the error are freed. The message has an explicit
      // size and no closing NUL to rely on.
      std::string text = "can't define " + std::string(module) + "::" + f.name + ": " + std::string(msg.data, msg.size);
      wasm_byte_vec_delete(&msg);
      wasmtime_error_delete(err);
      return make_error(std::move(text));
    }
  }
  return success();
}

Result<void> define_preview1(wasmtime_linker_t *linker) {
  // This is the module name that guests built for preview 1 import from.
  return define_host_functions(linker, "wasi_snapshot_preview1", preview1::functions());
}

}  // namespace corvane::wasi
