// WASI values shared by both ABI versions: errno codes, rights, flags, file
// types, and the host-side forms of the records that cross guest memory.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::wasi {

// The numbers are the ABI: a guest gets them as 16-bit results, so an entry must not be renumbered
// or moved. They are not the host's errno values. Linux ENOENT is 2 while noent is 44 and 2 here
// means acces, so a host error has to be translated by name and not cast.
enum class Errno : uint16_t {
  success = 0,
  toobig = 1,
  acces = 2,
  addrinuse = 3,
  addrnotavail = 4,
  afnosupport = 5,
  again = 6,
  already = 7,
  badf = 8,
  badmsg = 9,
  busy = 10,
  canceled = 11,
  child = 12,
  connaborted = 13,
  connrefused = 14,
  connreset = 15,
  deadlk = 16,
  destaddrreq = 17,
  dom = 18,
  dquot = 19,
  exist = 20,
  fault = 21,
  fbig = 22,
  hostunreach = 23,
  idrm = 24,
  ilseq = 25,
  inprogress = 26,
  intr = 27,
  inval = 28,
  io = 29,
  isconn = 30,
  isdir = 31,
  loop = 32,
  mfile = 33,
  mlink = 34,
  msgsize = 35,
  multihop = 36,
  nametoolong = 37,
  netdown = 38,
  netreset = 39,
  netunreach = 40,
  nfile = 41,
  nobufs = 42,
  nodev = 43,
  noent = 44,
  noexec = 45,
  nolck = 46,
  nolink = 47,
  nomem = 48,
  nomsg = 49,
  noprotoopt = 50,
  nospc = 51,
  nosys = 52,
  notconn = 53,
  notdir = 54,
  notempty = 55,
  notrecoverable = 56,
  notsock = 57,
  notsup = 58,
  notty = 59,
  nxio = 60,
  overflow = 61,
  ownerdead = 62,
  perm = 63,
  pipe = 64,
  proto = 65,
  protonosupport = 66,
  prototype = 67,
  range = 68,
  rofs = 69,
  spipe = 70,
  srch = 71,
  stale = 72,
  timedout = 73,
  txtbsy = 74,
  xdev = 75,
  // Has no POSIX errno behind it; WASI uses it for a descriptor that lacks a right the call needs.
  notcapable = 76,
};

using Rights = uint64_t;
namespace rights {
// Each right is one bit at a position fixed by the ABI, so a set of rights is an OR of them and a
// check is an AND.
inline constexpr Rights fd_datasync = 1ull << 0;
inline constexpr Rights fd_read = 1ull << 1;
inline constexpr Rights fd_seek = 1ull << 2;
inline constexpr Rights fd_fdstat_set_flags = 1ull << 3;
inline constexpr Rights fd_sync = 1ull << 4;
inline constexpr Rights fd_tell = 1ull << 5;
inline constexpr Rights fd_write = 1ull << 6;
inline constexpr Rights fd_advise = 1ull << 7;
inline constexpr Rights fd_allocate = 1ull << 8;
inline constexpr Rights path_create_directory = 1ull << 9;
inline constexpr Rights path_create_file = 1ull << 10;
inline constexpr Rights path_link_source = 1ull << 11;
inline constexpr Rights path_link_target = 1ull << 12;
inline constexpr Rights path_open = 1ull << 13;
inline constexpr Rights fd_readdir = 1ull << 14;
inline constexpr Rights path_readlink = 1ull << 15;
inline constexpr Rights path_rename_source = 1ull << 16;
inline constexpr Rights path_rename_target = 1ull << 17;
inline constexpr Rights path_filestat_get = 1ull << 18;
inline constexpr Rights path_filestat_set_size = 1ull << 19;
inline constexpr Rights path_filestat_set_times = 1ull << 20;
inline constexpr Rights fd_filestat_get = 1ull << 21;
inline constexpr Rights fd_filestat_set_size = 1ull << 22;
inline constexpr Rights fd_filestat_set_times = 1ull << 23;
inline constexpr Rights path_symlink = 1ull << 24;
inline constexpr Rights path_remove_directory = 1ull << 25;
inline constexpr Rights path_unlink_file = 1ull << 26;
inline constexpr Rights poll_fd_readwrite = 1ull << 27;
inline constexpr Rights sock_shutdown = 1ull << 28;
inline constexpr Rights sock_accept = 1ull << 29;
// Bits 0 to 29, that is 0x3fffffff, ending at sock_accept. A right added at bit 30 would need the
// shift raised to 31, or this mask would leave it out.
inline constexpr Rights all = (1ull << 30) - 1;

// What an open regular file may be given.
inline constexpr Rights regular_file = fd_datasync | fd_read | fd_seek | fd_fdstat_set_flags | fd_sync |
                                       fd_tell | fd_write | fd_advise | fd_allocate | fd_filestat_get |
                                       fd_filestat_set_size | fd_filestat_set_times | poll_fd_readwrite;
// What an open directory may be given.
inline constexpr Rights directory =
    fd_fdstat_set_flags | fd_sync | fd_datasync | fd_advise | path_create_directory | path_create_file |
    path_link_source | path_link_target | path_open | fd_readdir | path_readlink | path_rename_source |
    path_rename_target | path_filestat_get | path_filestat_set_size | path_filestat_set_times |
    fd_filestat_get | fd_filestat_set_times | path_symlink | path_remove_directory | path_unlink_file;
// Pipes and character devices of the standard streams.
inline constexpr Rights stream = fd_read | fd_write | fd_fdstat_set_flags | fd_filestat_get | poll_fd_readwrite;
}  // namespace rights

// There is no value for a pipe, so one has to be reported as something else, such as unknown.
enum class Filetype : uint8_t {
  unknown = 0,
  block_device = 1,
  character_device = 2,
  directory = 3,
  regular_file = 4,
  socket_dgram = 5,
  socket_stream = 6,
  symbolic_link = 7,
};

namespace fdflags {
inline constexpr uint16_t append = 1 << 0;
inline constexpr uint16_t dsync = 1 << 1;
inline constexpr uint16_t nonblock = 1 << 2;
inline constexpr uint16_t rsync = 1 << 3;
inline constexpr uint16_t sync = 1 << 4;
// The OR of the five flags above, 1 + 2 + 4 + 8 + 16 = 31. A guest value with a bit outside it,
// such as 0x20, names no flag.
inline constexpr uint16_t all = 0x1f;
}  // namespace fdflags

namespace oflags {
inline constexpr uint16_t creat = 1 << 0;
inline constexpr uint16_t directory = 1 << 1;
// Has a defined meaning together with creat, as O_EXCL has with O_CREAT.
inline constexpr uint16_t excl = 1 << 2;
inline constexpr uint16_t trunc = 1 << 3;
inline constexpr uint16_t all = 0xf;
}  // namespace oflags

namespace lookupflags {
// When the bit is clear, a path ending in a symbolic link means the link itself.
inline constexpr uint32_t symlink_follow = 1 << 0;
}

namespace fstflags {
inline constexpr uint16_t atim = 1 << 0;
// Asks for the current time where atim asks for a time the caller passes, so the two contradict
// each other. mtim and mtim_now pair up the same way.
inline constexpr uint16_t atim_now = 1 << 1;
inline constexpr uint16_t mtim = 1 << 2;
inline constexpr uint16_t mtim_now = 1 << 3;
inline constexpr uint16_t all = 0xf;
}  // namespace fstflags

namespace clockid {
// These four numbers happen to equal Linux's CLOCK_ constants, but they are the guest's numbering
// and hold on other hosts too.
inline constexpr uint32_t realtime = 0;
inline constexpr uint32_t monotonic = 1;
inline constexpr uint32_t process_cputime = 2;
inline constexpr uint32_t thread_cputime = 3;
}  // namespace clockid

namespace eventtype {
inline constexpr uint8_t clock = 0;
// Not the right of the same name: this is the number 1, while rights::fd_read is the bit value 2.
// Keep the namespace prefix when using either.
inline constexpr uint8_t fd_read = 1;
inline constexpr uint8_t fd_write = 2;
}  // namespace eventtype

// With this bit a clock subscription's timeout is a point on its clock; without it, a span counted
// from now.
inline constexpr uint16_t subclockflags_abstime = 1;
inline constexpr uint16_t eventrwflags_hangup = 1;
inline constexpr uint16_t roflags_data_truncated = 1;
inline constexpr uint8_t preopentype_dir = 0;

// The seek base in host terms; each ABI version numbers it its own way.
enum class Whence { set, cur, end };

// The enumerators take 0 to 5 from their order, and that order is the ABI's, so a new one may only
// go at the end.
enum class Advice : uint8_t { normal, sequential, random, willneed, dontneed, noreuse };

// A host-side form, not the guest's byte layout, so it must be written field by field. nlink is 64
// bits wide as in wasi_snapshot_preview1; wasi_unstable has 32 bits for it and needs it narrowed.
// The three times are nanoseconds.
struct Filestat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  Filetype filetype = Filetype::unknown;
  uint64_t nlink = 0;
  uint64_t size = 0;
  uint64_t atim = 0;
  uint64_t mtim = 0;
  uint64_t ctim = 0;
};

struct Fdstat {
  Filetype filetype = Filetype::unknown;
  uint16_t flags = 0;
  Rights rights_base = 0;
  // Limits the rights of descriptors opened through this one, while rights_base covers operations
  // on the descriptor itself.
  Rights rights_inheriting = 0;
};

struct Dirent {
  uint64_t next = 0;  // cookie of the entry after this one
  uint64_t ino = 0;
  Filetype type = Filetype::unknown;
  // In guest memory the name's bytes follow a fixed-size record that holds their length, with no
  // terminating NUL.
  std::string name;
};

// One guest subscription of poll_oneoff, decoded.
struct Subscription {
  uint64_t userdata = 0;
  // One of the eventtype values. It decides which group of fields below has meaning: clock uses
  // the clock fields, fd_read and fd_write use fd.
  uint8_t type = 0;
  // clock
  uint32_t clock_id = 0;
  uint64_t timeout = 0;
  // How much later than the timeout the event may come, in nanoseconds, so that wakeups can be
  // merged.
  uint64_t precision = 0;
  uint16_t clock_flags = 0;
  // fd_read / fd_write
  uint32_t fd = 0;
};

// Answers one subscription: userdata is the subscription's own value, by which the guest matches
// the two. A failure of that subscription goes in error, while nbytes and flags concern fd_read
// and fd_write.
struct Event {
  uint64_t userdata = 0;
  Errno error = Errno::success;
  uint8_t type = 0;
  uint64_t nbytes = 0;
  uint16_t flags = 0;
};

}  // namespace corvane::wasi
