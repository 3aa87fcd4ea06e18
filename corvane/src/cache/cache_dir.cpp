/*
 * Opens a cache directory after checking its owner, mode and parents, then reads, writes and
 * evicts files by name relative to the descriptor kept from that check. CacheDir::open has to
 * succeed first, since it settles the owner and whether the directory counts as writable. Reads go
 * through open_checked, which fills in the status from the open descriptor, and the callers judge
 * that status before reading any byte. Writes go through write_temp, after which replace renames
 * the temporary file and create links it, so a reader doesn't see a half-written file under the
 * final name. Times set by touch give evict its order.
 */
#include "cache/cache_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace corvane {

namespace {

constexpr const char *kTempPrefix = ".tmp.";
constexpr time_t kStaleTempSeconds = 3600;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Makes the missing directories of an absolute path, each with `mode`. Each
// one is made with mkdirat in its parent's descriptor and given its mode
// through a descriptor opened without following links, so that a directory
// swapped for a symbolic link meanwhile changes nothing it points to.
void make_dirs(const std::string &path, mode_t mode) {
  // The walk starts at the root, so the path has to be absolute: /a/b gives the names a and b.
  // When a step can't be opened, `at` becomes invalid and the loop ends; open learns of it from
  // its second lstat.
  UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t begin = 1;
  while (at.valid() && begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    bool made = ::mkdirat(at.get(), name.c_str(), mode) == 0;
    // Components already there may be links the path means to follow.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0);
    UniqueFd next(::openat(at.get(), name.c_str(), flags));
    struct stat st;
    if (made && next.valid() && ::fstat(next.get(), &st) == 0 && st.st_uid == ::geteuid())
      ::fchmod(next.get(), mode);  // not narrowed by the umask
    at = std::move(next);
  }
}

// Every directory above `real` must be one that only root or this user can
// change, or a sticky one (such as /tmp) where others can't replace our entry.
Result<void> check_ancestors(const std::string &real) {
  // `real` comes from realpath, so no links are left: for /var/cache/x this checks /var/cache,
  // /var and /. The directory itself is checked by open.
  std::filesystem::path p(real);
  for (p = p.parent_path(); ; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return make_error("can't check `" + p.string() + "`: " + errno_text(errno));
    if (!trusted_owner(st.st_uid))
      return make_error("its parent `" + p.string() + "` is owned by another user");
    // A /tmp owned by root with mode 1777 passes by its sticky bit; 0777 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return make_error("its parent `" + p.string() + "` is writable by group or others");
    if (p == p.root_path() || p.empty()) break;
  }
  return success();
}

Result<void> check_owner_and_mode(const struct stat &st) {
  if (!trusted_owner(st.st_uid)) return make_error("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return make_error("writable by group or others");
  return success();
}

}  // namespace

Result<CacheDir> CacheDir::open(const std::string &given, mode_t mode) {
  std::error_code ec;
  // A trailing slash has to go, as lstat would then follow a link and the symbolic link check
  // below would miss it.
  std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
  if (ec || path.empty()) return make_error("can't make its path absolute");
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return make_error("can't check it: " + errno_text(errno));
    make_dirs(path, mode);
    if (::lstat(path.c_str(), &st) != 0) return make_error("can't create it: " + errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return make_error("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return make_error("it is not a directory");

  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return make_error("can't resolve it: " + errno_text(errno));
  Result<void> ancestors = check_ancestors(real);
  if (!ancestors) return std::move(ancestors).take_error();

  UniqueFd fd(::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return make_error("can't open it: " + errno_text(errno));
  // Checked again on the descriptor, since the path may have come to name something else after
  // lstat; owner and mode are judged from this status.
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("it is not a directory");
  Result<void> owned = check_owner_and_mode(st);
  if (!owned) return make_error("it is " + owned.error());
  return CacheDir(path, std::move(fd), st.st_uid);
}

Result<UniqueFd> CacheDir::open_checked(const std::string &name, struct stat &st) const {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the regular file check
  // could refuse it.
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return UniqueFd();
    if (errno == ELOOP) return make_error("it is a symbolic link");
    return make_error("can't open it: " + errno_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return make_error("it is not a regular file");
  return fd;
}

namespace {

Result<FileContents> read_whole(int fd, const struct stat &st) {
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // An empty file still gets one byte, so that null means only a failed allocation.
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
  if (!data) return make_error("can't hold its " + std::to_string(size) + " bytes");
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's offset alone, so the same OpenedFile can be read again from
    // the start.
    ssize_t n = ::pread(fd, data.get() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("can't read it: " + errno_text(errno));
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<std::size_t>(n);
  }
  return FileContents(std::move(data), got);
}

}  // namespace

Result<std::optional<OpenedFile>> CacheDir::open_file(const std::string &name) const {
  struct stat st;
  Result<UniqueFd> opened = open_checked(name, st);
  if (!opened) return std::move(opened).take_error();
  if (!opened->valid()) return std::optional<OpenedFile>();
  UniqueFd fd = std::move(opened).value();
  Result<void> owned = check_owner_and_mode(st);
  if (!owned) return make_error("it is " + owned.error());
  return std::optional<OpenedFile>(OpenedFile{std::move(fd), st});
}

Result<FileContents> CacheDir::read_file(const OpenedFile &file) { return read_whole(file.fd.get(), file.status); }

Result<std::optional<FileContents>> CacheDir::read(const std::string &name) const {
  Result<std::optional<OpenedFile>> opened = open_file(name);
  if (!opened) return std::move(opened).take_error();
  if (!opened->has_value()) return std::optional<FileContents>();
  Result<FileContents> contents = read_file(**opened);
  if (!contents) return std::move(contents).take_error();
  return std::optional<FileContents>(std::move(contents).value());
}

Result<MappedFile> MappedFile::map(const OpenedFile &file) {
  std::size_t size = static_cast<std::size_t>(file.status.st_size);
  // mmap refuses a length of zero, so an empty file is a null mapping, which the destructor skips.
  if (size == 0) return MappedFile(nullptr, 0);
  // Populated at once: the whole file is read right after.
  void *data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd.get(), 0);
  if (data == MAP_FAILED) return make_error("can't map it: " + errno_text(errno));
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile &&other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<std::optional<FileContents>> CacheDir::read_private(const std::string &name) const {
  struct stat st;
  Result<UniqueFd> opened = open_checked(name, st);
  if (!opened) return std::move(opened).take_error();
  if (!opened->valid()) return std::optional<FileContents>();
  UniqueFd fd = std::move(opened).value();
  // Stricter than check_owner_and_mode: the owner must be the directory's, so root's file in a
  // user's directory is refused too.
  if (st.st_uid != owner_)
    return make_error("it is owned by another user (uid " + std::to_string(st.st_uid) + ") than its directory");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return make_error("it is open to group or others");
  Result<FileContents> contents = read_whole(fd.get(), st);
  if (!contents) return std::move(contents).take_error();
  return std::optional<FileContents>(std::move(contents).value());
}

void CacheDir::touch(const std::string &name) const {
  // A null times argument sets both times to now; evict sorts by the modification time. Failure is
  // ignored, as it only leaves the file's place in that order unchanged.
  if (writable_) ::utimensat(fd_.get(), name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

Result<std::string> CacheDir::write_temp(const std::string &name,
                                         std::span<const std::span<const unsigned char>> parts, mode_t mode) const {
  // The process ID and the counter keep names apart between processes and threads, as in
  // .tmp.key.1234.0; O_EXCL refuses a name that exists.
  static std::atomic<unsigned> counter{0};
  std::string temp = kTempPrefix + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  UniqueFd fd(::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return make_error("can't create `" + temp + "`: " + errno_text(errno));
  // The umask may have narrowed the mode given to openat. From here err holds the first failure:
  // later parts are then skipped, but the descriptor is still closed.
  int err = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  for (auto part : parts)
    if (err == 0) err = write_all(fd.get(), part.data(), part.size());
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0) return temp;
  ::unlinkat(fd_.get(), temp.c_str(), 0);
  return make_error("can't write `" + name + "`: " + errno_text(err));
}

Result<void> CacheDir::replace(const std::string &name, std::span<const std::span<const unsigned char>> parts,
                               mode_t mode) const {
  Result<std::string> temp = write_temp(name, parts, mode);
  if (!temp) return std::move(temp).take_error();
  // Both names are in one directory, so the rename swaps the file in one step; a reader that has
  // the old one open keeps it.
  if (::renameat(fd_.get(), temp->c_str(), fd_.get(), name.c_str()) == 0) return success();
  int err = errno;
  ::unlinkat(fd_.get(), temp->c_str(), 0);
  return make_error("can't write `" + name + "`: " + errno_text(err));
}

Result<bool> CacheDir::create(const std::string &name, std::span<const unsigned char> bytes, mode_t mode) const {
  const std::span<const unsigned char> parts[] = {bytes};
  // The whole content is written before the name appears, so a process that loses the race can
  // read the winner's file at once.
  Result<std::string> temp = write_temp(name, parts, mode);
  if (!temp) return std::move(temp).take_error();
  // A link fails where the name exists: the first process's file stays.
  int linked = ::linkat(fd_.get(), temp->c_str(), fd_.get(), name.c_str(), 0);
  int err = errno;
  ::unlinkat(fd_.get(), temp->c_str(), 0);
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return make_error("can't write `" + name + "`: " + errno_text(err));
}

void CacheDir::evict(std::uint64_t max_bytes, const std::string &keep, bool (*counts)(const std::string &)) const {
  if (!writable_) return;
  // The stream gets its own descriptor, so that closing it leaves fd_ open; the two share a read
  // position, hence the rewind.
  UniqueFd copy(::dup(fd_.get()));
  if (!copy.valid()) return;
  DirStream dir = dir_stream(std::move(copy));
  if (!dir) return;
  ::rewinddir(dir.get());
  struct File {
    struct timespec used;
    std::uint64_t size;
    std::string name;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  time_t now = ::time(nullptr);
  while (struct dirent *e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    struct stat st;
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.rfind(kTempPrefix, 0) == 0) {
      // A younger one may still be being written by another process.
      if (now - st.st_mtime > kStaleTempSeconds) ::unlinkat(fd_.get(), name.c_str(), 0);
      continue;
    }
    if (!counts(name)) continue;
    // `keep` counts towards the total but isn't a candidate, so the total can stay above
    // max_bytes. With a bound of 100, `keep` at 60 and two others of 30, the total is 120;
    // removing the older leaves 90 and the loop ends.
    total += static_cast<std::uint64_t>(st.st_size);
    if (name != keep) files.push_back({st.st_mtim, static_cast<std::uint64_t>(st.st_size), std::move(name)});
  }
  dir.reset();
  if (total <= max_bytes) return;
  std::sort(files.begin(), files.end(), [](const File &a, const File &b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const File &f : files) {
    if (total <= max_bytes) break;
    // A file that couldn't be removed still takes its space, so the next one is tried.
    if (::unlinkat(fd_.get(), f.name.c_str(), 0) == 0) total -= f.size;
  }
}

}  // namespace corvane
