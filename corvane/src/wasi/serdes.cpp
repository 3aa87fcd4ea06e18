#include "wasi/serdes.h"

#include <climits>

namespace corvane::wasi::serdes {

// filestat: dev u64 @0, ino u64 @8, filetype u8 @16, nlink u64 @24, size @32,
// atim @40, mtim @48, ctim @56.
void encode_filestat(const Filestat &st, uint8_t *out) {
  std::memset(out, 0, filestat_size);
  put<uint64_t>(out, 0, st.dev);
  put<uint64_t>(out, 8, st.ino);
  put<uint8_t>(out, 16, static_cast<uint8_t>(st.filetype));
  put<uint64_t>(out, 24, st.nlink);
  put<uint64_t>(out, 32, st.size);
  put<uint64_t>(out, 40, st.atim);
  put<uint64_t>(out, 48, st.mtim);
  put<uint64_t>(out, 56, st.ctim);
}

// fdstat: filetype u8 @0, flags u16 @2, rights_base u64 @8, rights_inheriting u64 @16.
void encode_fdstat(const Fdstat &st, uint8_t *out) {
  std::memset(out, 0, fdstat_size);
  put<uint8_t>(out, 0, static_cast<uint8_t>(st.filetype));
  put<uint16_t>(out, 2, st.flags);
  put<uint64_t>(out, 8, st.rights_base);
  put<uint64_t>(out, 16, st.rights_inheriting);
}

// prestat: tag u8 @0, dir.pr_name_len u32 @4.
void encode_prestat_dir(uint32_t name_len, uint8_t *out) {
  std::memset(out, 0, prestat_size);
  put<uint8_t>(out, 0, preopentype_dir);
  put<uint32_t>(out, 4, name_len);
}

// event: userdata u64 @0, error u16 @8, type u8 @10, fd_readwrite.nbytes u64 @16, .flags u16 @24.
void encode_event(const Event &ev, uint8_t *out) {
  std::memset(out, 0, event_size);
  put<uint64_t>(out, 0, ev.userdata);
  put<uint16_t>(out, 8, static_cast<uint16_t>(ev.error));
  put<uint8_t>(out, 10, ev.type);
  put<uint64_t>(out, 16, ev.nbytes);
  put<uint16_t>(out, 24, ev.flags);
}

// dirent: d_next u64 @0, d_ino u64 @8, d_namlen u32 @16, d_type u8 @20, name follows @24.
size_t encode_dirent(const Dirent &d, uint8_t *out, size_t room) {
  uint8_t header[dirent_size] = {};
  put<uint64_t>(header, 0, d.next);
  put<uint64_t>(header, 8, d.ino);
  put<uint32_t>(header, 16, static_cast<uint32_t>(d.name.size()));
  put<uint8_t>(header, 20, static_cast<uint8_t>(d.type));
  size_t n = room < dirent_size ? room : dirent_size;
  std::memcpy(out, header, n);
  if (n < dirent_size) return n;
  size_t name = d.name.size() < room - dirent_size ? d.name.size() : room - dirent_size;
  std::memcpy(out + dirent_size, d.name.data(), name);
  return dirent_size + name;
}

// subscription: userdata u64 @0, tag u8 @8; clock: id u32 @16, timeout u64 @24,
// precision u64 @32, flags u16 @40; fd_read/fd_write: file_descriptor u32 @16.
Subscription decode_subscription(const uint8_t *in) {
  Subscription out;
  out.userdata = get<uint64_t>(in, 0);
  out.type = get<uint8_t>(in, 8);
  if (out.type == eventtype::clock) {
    out.clock_id = get<uint32_t>(in, 16);
    out.timeout = get<uint64_t>(in, 24);
    out.precision = get<uint64_t>(in, 32);
    out.clock_flags = get<uint16_t>(in, 40);
  } else {
    out.fd = get<uint32_t>(in, 16);
  }
  return out;
}

// whence: set, cur, end.
Errno decode_whence(uint32_t raw, Whence &out) {
  static const Whence values[] = {Whence::set, Whence::cur, Whence::end};
  if (raw > 2) return Errno::inval;
  out = values[raw];
  return Errno::success;
}

Errno load_iovecs(const GuestMemory &mem, uint32_t ptr, uint32_t count, HostIovecs &out) {
  out.clear();
  const uint8_t *array = mem.at(ptr, static_cast<uint64_t>(count) * iovec_size);
  if (!array) return Errno::fault;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t buf = get<uint32_t>(array, i * iovec_size);
    uint32_t len = get<uint32_t>(array, i * iovec_size + 4);
    uint8_t *p = mem.at(buf, len);
    if (!p) return Errno::fault;
    if (out.size() == IOV_MAX) continue;
    uint64_t take = len;
    if (total + take > UINT32_MAX) take = UINT32_MAX - total;
    if (take == 0 && len != 0) continue;
    out.push_back({p, static_cast<size_t>(take)});
    total += take;
  }
  return Errno::success;
}

}  // namespace corvane::wasi::serdes
