// Preview 0 ("wasi_unstable") as an adapter onto preview 1: the calls are the
// same except for three structures (filestat, subscription, whence), which
// the four calls that use them convert before and after the preview 1 code.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "wasi/preview1.h"
#include "wasi/serdes.h"
#include "wasi/wasi.h"

namespace corvane::wasi {

Result<void> define_host_functions(wasmtime_linker_t *linker, std::string_view module,
                                   const std::vector<HostFunction> &list);

namespace preview0 {

namespace {

using serdes::get;
using serdes::put;

// filestat: dev u64 @0, ino u64 @8, filetype u8 @16, nlink u32 @20, size u64 @24,
// atim @32, mtim @40, ctim @48 (56 bytes).
constexpr size_t filestat_size = 56;
void encode_filestat(const Filestat &st, uint8_t *out) {
  std::memset(out, 0, filestat_size);
  put<uint64_t>(out, 0, st.dev);
  put<uint64_t>(out, 8, st.ino);
  put<uint8_t>(out, 16, static_cast<uint8_t>(st.filetype));
  put<uint32_t>(out, 20, st.nlink > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.nlink));
  put<uint64_t>(out, 24, st.size);
  put<uint64_t>(out, 32, st.atim);
  put<uint64_t>(out, 40, st.mtim);
  put<uint64_t>(out, 48, st.ctim);
}

// subscription: userdata u64 @0, tag u8 @8; clock: identifier u64 @16, id u32 @24,
// timeout u64 @32, precision u64 @40, flags u16 @48; fd_read/fd_write: fd u32 @16
// (56 bytes).
constexpr size_t subscription_size = 56;
Subscription decode_subscription(const uint8_t *in) {
  Subscription out;
  out.userdata = get<uint64_t>(in, 0);
  out.type = get<uint8_t>(in, 8);
  if (out.type == eventtype::clock) {
    out.clock_id = get<uint32_t>(in, 24);
    out.timeout = get<uint64_t>(in, 32);
    out.precision = get<uint64_t>(in, 40);
    out.clock_flags = get<uint16_t>(in, 48);
  } else {
    out.fd = get<uint32_t>(in, 16);
  }
  return out;
}

Errno fd_filestat_get(Call &c, uint32_t fd, Ptr out) {
  return preview1::fd_filestat_get_as(c, fd, out, filestat_size, encode_filestat);
}

Errno path_filestat_get(Call &c, uint32_t fd, uint32_t flags, Ptr path, uint32_t path_len, Ptr out) {
  return preview1::path_filestat_get_as(c, fd, flags, path, path_len, out, filestat_size, encode_filestat);
}

// whence: preview 0 numbers cur, end, set; preview 1 set, cur, end.
Errno fd_seek(Call &c, uint32_t fd, int64_t offset, uint32_t whence, Ptr newoffset) {
  static const uint32_t to_preview1[] = {1, 2, 0};
  if (whence > 2) return Errno::inval;
  return preview1::fd_seek(c, fd, offset, to_preview1[whence], newoffset);
}

Errno poll_oneoff(Call &c, Ptr in, Ptr out, uint32_t nsubscriptions, Ptr nevents) {
  return preview1::poll_oneoff_as(c, in, out, nsubscriptions, nevents, subscription_size, decode_subscription);
}

// The calls of preview 0, which is frozen: calls that preview 1 gains later
// (sock_accept already) are not among them.
constexpr std::string_view kCalls[] = {
    "args_get", "args_sizes_get", "environ_get", "environ_sizes_get", "clock_res_get", "clock_time_get",
    "fd_advise", "fd_allocate", "fd_close", "fd_datasync", "fd_fdstat_get", "fd_fdstat_set_flags",
    "fd_fdstat_set_rights", "fd_filestat_get", "fd_filestat_set_size", "fd_filestat_set_times", "fd_pread",
    "fd_prestat_get", "fd_prestat_dir_name", "fd_pwrite", "fd_read", "fd_readdir", "fd_renumber", "fd_seek",
    "fd_sync", "fd_tell", "fd_write", "path_create_directory", "path_filestat_get", "path_filestat_set_times",
    "path_link", "path_open", "path_readlink", "path_remove_directory", "path_rename", "path_symlink",
    "path_unlink_file", "poll_oneoff", "proc_exit", "proc_raise", "sched_yield", "random_get", "sock_recv",
    "sock_send", "sock_shutdown",
};

// Each call: its own handler where its structures differ, else preview 1's.
Result<std::vector<HostFunction>> functions() {
  const HostFunction replaced[] = {
      host_function<fd_filestat_get>("fd_filestat_get"),
      host_function<path_filestat_get>("path_filestat_get"),
      host_function<fd_seek>("fd_seek"),
      host_function<poll_oneoff>("poll_oneoff"),
  };
  const std::vector<HostFunction> &newer = preview1::functions();
  std::vector<HostFunction> list;
  for (std::string_view name : kCalls) {
    auto named = [&](const HostFunction &f) { return f.name == name; };
    if (const HostFunction *own = std::find_if(std::begin(replaced), std::end(replaced), named);
        own != std::end(replaced)) {
      list.push_back(*own);
    } else if (auto same = std::find_if(newer.begin(), newer.end(), named); same != newer.end()) {
      list.push_back(*same);
    } else {
      return make_error("the host has no function for the call " + std::string(name) + " of wasi_unstable");
    }
  }
  return list;
}

}  // namespace

}  // namespace preview0

Result<void> define_preview0(wasmtime_linker_t *linker) {
  static const Result<std::vector<HostFunction>> list = preview0::functions();
  if (!list) return make_error(list.error());
  return define_host_functions(linker, "wasi_unstable", list.value());
}

}  // namespace corvane::wasi
