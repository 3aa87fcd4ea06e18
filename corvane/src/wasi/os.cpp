/*
 * Turns what the host kernel reports into WASI values: errno numbers into Errno codes and struct
 * stat into Filestat. The conversions keep no state and have no way to fail, so input without a
 * counterpart gets a catch-all value. The inline last_errno() in the header feeds the current
 * errno through this table, so it has to run before another libc call can overwrite errno.
 */
#include "wasi/os.h"

#include <cerrno>

#include "base/clock.h"

namespace corvane::wasi {

// The two numberings differ, so a cast would not do: ENOENT is 2 on Linux, while 2 in WASI means
// acces and noent is 44.
Errno from_host_errno(int err) {
  switch (err) {
    case 0: return Errno::success;
    case E2BIG: return Errno::toobig;
    case EACCES: return Errno::acces;
    case EADDRINUSE: return Errno::addrinuse;
    case EADDRNOTAVAIL: return Errno::addrnotavail;
    case EAFNOSUPPORT: return Errno::afnosupport;
    // EWOULDBLOCK has the same value on Linux, and a second label for it would not compile.
    case EAGAIN: return Errno::again;
    case EALREADY: return Errno::already;
    case EBADF: return Errno::badf;
    case EBADMSG: return Errno::badmsg;
    case EBUSY: return Errno::busy;
    case ECANCELED: return Errno::canceled;
    case ECHILD: return Errno::child;
    case ECONNABORTED: return Errno::connaborted;
    case ECONNREFUSED: return Errno::connrefused;
    case ECONNRESET: return Errno::connreset;
    case EDEADLK: return Errno::deadlk;
    case EDESTADDRREQ: return Errno::destaddrreq;
    case EDOM: return Errno::dom;
    case EDQUOT: return Errno::dquot;
    case EEXIST: return Errno::exist;
    case EFAULT: return Errno::fault;
    case EFBIG: return Errno::fbig;
    case EHOSTUNREACH: return Errno::hostunreach;
    case EIDRM: return Errno::idrm;
    case EILSEQ: return Errno::ilseq;
    case EINPROGRESS: return Errno::inprogress;
    case EINTR: return Errno::intr;
    case EINVAL: return Errno::inval;
    case EIO: return Errno::io;
    case EISCONN: return Errno::isconn;
    case EISDIR: return Errno::isdir;
    case ELOOP: return Errno::loop;
    case EMFILE: return Errno::mfile;
    case EMLINK: return Errno::mlink;
    case EMSGSIZE: return Errno::msgsize;
    case EMULTIHOP: return Errno::multihop;
    case ENAMETOOLONG: return Errno::nametoolong;
    case ENETDOWN: return Errno::netdown;
    case ENETRESET: return Errno::netreset;
    case ENETUNREACH: return Errno::netunreach;
    case ENFILE: return Errno::nfile;
    case ENOBUFS: return Errno::nobufs;
    case ENODEV: return Errno::nodev;
    case ENOENT: return Errno::noent;
    case ENOEXEC: return Errno::noexec;
    case ENOLCK: return Errno::nolck;
    case ENOLINK: return Errno::nolink;
    case ENOMEM: return Errno::nomem;
    case ENOMSG: return Errno::nomsg;
    case ENOPROTOOPT: return Errno::noprotoopt;
    case ENOSPC: return Errno::nospc;
    case ENOSYS: return Errno::nosys;
    case ENOTCONN: return Errno::notconn;
    case ENOTDIR: return Errno::notdir;
    case ENOTEMPTY: return Errno::notempty;
    case ENOTRECOVERABLE: return Errno::notrecoverable;
    case ENOTSOCK: return Errno::notsock;
    case ENOTSUP: return Errno::notsup;  // also EOPNOTSUPP
    case ENOTTY: return Errno::notty;
    case ENXIO: return Errno::nxio;
    case EOVERFLOW: return Errno::overflow;
    case EOWNERDEAD: return Errno::ownerdead;
    case EPERM: return Errno::perm;
    case EPIPE: return Errno::pipe;
    case EPROTO: return Errno::proto;
    case EPROTONOSUPPORT: return Errno::protonosupport;
    case EPROTOTYPE: return Errno::prototype;
    case ERANGE: return Errno::range;
    case EROFS: return Errno::rofs;
    case ESPIPE: return Errno::spipe;
    case ESRCH: return Errno::srch;
    case ESTALE: return Errno::stale;
    case ETIMEDOUT: return Errno::timedout;
    case ETXTBSY: return Errno::txtbsy;
    // This is the plain meaning, such as a rename across file systems. open_beneath() handles
    // EXDEV before it gets here, because there it means that a path left its base.
    case EXDEV: return Errno::xdev;
    // Host codes that WASI lacks, such as ENOTBLK, become io, so an unlisted failure still reads
    // as a failure.
    default: return Errno::io;
  }
}

Filetype filetype_of_mode(mode_t mode) {
  // The mask drops the permission bits: 0100644 & 0170000 leaves 0100000, which is S_IFREG.
  switch (mode & S_IFMT) {
    case S_IFREG: return Filetype::regular_file;
    case S_IFDIR: return Filetype::directory;
    case S_IFLNK: return Filetype::symbolic_link;
    case S_IFCHR: return Filetype::character_device;
    case S_IFBLK: return Filetype::block_device;
    // The mode does not tell stream from datagram sockets, so both kinds answer socket_stream.
    case S_IFSOCK: return Filetype::socket_stream;
    // FIFOs end up here too, as no case names S_IFIFO.
    default: return Filetype::unknown;
  }
}

Filestat filestat_of(const struct stat &st) {
  Filestat fs;
  fs.dev = st.st_dev;
  fs.ino = st.st_ino;
  fs.filetype = filetype_of_mode(st.st_mode);
  // The count is kept at its host width; narrowing it is left to the encoder, as preview 0 does by
  // capping it at UINT32_MAX.
  fs.nlink = st.st_nlink;
  fs.size = static_cast<uint64_t>(st.st_size);
  fs.atim = nanoseconds_of(st.st_atim);
  fs.mtim = nanoseconds_of(st.st_mtim);
  fs.ctim = nanoseconds_of(st.st_ctim);
  return fs;
}

}  // namespace corvane::wasi
