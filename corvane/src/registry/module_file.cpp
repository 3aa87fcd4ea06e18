/*
 * Checks, opens and reads module files, and tells whether the bytes read can be identified by the
 * file's version. A version combines device, inode, size, and modification and change times.
 * Opening checks the path before the open and the descriptor after it, so the version returned
 * describes the very file that is then read. Reading works on that descriptor, not the path, and
 * ends by comparing the version once more. Failures come back as errors that name the path.
 */
#include "registry/module_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace corvane {

namespace {

const char *kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error cant_find(const std::string &path) { return make_error("Can't find path: " + path); }

Error cant_load(const std::string &path, const std::string &why) {
  return make_error("Can't load module from `" + path + "`! " + why);
}

// The reason an open or read failed, with the user for a refused one.
std::string failure_of(int error) {
  // The error number arrives as an argument, so the user lookup below can't disturb it by changing
  // errno.
  std::string why = errno_text(error);
  if (error == EACCES || error == EPERM) {
    uid_t uid = ::geteuid();
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[1024];
    // When the lookup fails, finds no entry or needs more than the 1024 bytes, the message gives
    // the uid alone.
    std::string who = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr
                          ? std::string("`") + found->pw_name + "` (uid " + std::to_string(uid) + ")"
                          : "uid " + std::to_string(uid);
    why += " for user " + who;
  }
  return "can't read the file: " + why;
}

Result<FileVersion> version_of(const struct stat &st, const std::string &path) {
  if (S_ISDIR(st.st_mode)) return cant_find(path);
  if (!S_ISREG(st.st_mode))
    return cant_load(path, std::string("not a regular file: the path names ") + kind_of(st.st_mode));
  return FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}

}  // namespace

// Unlike module_file_version, this accepts any kind of file and never fails: a path that can't be
// examined gives a default FileVersion. load_module can thus remember failures for missing paths
// and directories too.
FileVersion file_stamp(const std::string &path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}

Result<FileVersion> module_file_version(const std::string &path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return cant_find(path);
  return version_of(st, path);
}

Result<OpenModuleFile> open_module_file(const std::string &path) {
  // Checked before opening: opening some devices has effects of its own.
  Result<FileVersion> before = module_file_version(path);
  if (!before) return std::move(before).take_error();

  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the path's place since
  // the check.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return cant_load(path, failure_of(errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return cant_load(path, failure_of(errno));
  Result<FileVersion> version = version_of(st, path);  // the path may have been replaced meanwhile
  if (!version) return std::move(version).take_error();

  // Checked before the size is used to allocate the read buffer.
  if (st.st_size > kMaxModuleFileBytes)
    return cant_load(path, "the file has " + std::to_string(st.st_size) + " bytes, more than the " +
                               std::to_string(kMaxModuleFileBytes) + " a module file may have");
  return OpenModuleFile{std::move(file), version.value()};
}

namespace {

// Whether times taken before `start` (the file system's clock, which is the
// coarse real-time one) can't be given again by a later change.
bool settled_before(const FileVersion &v, uint64_t start) {
  constexpr uint64_t kSecond = 1'000'000'000u;
  uint64_t latest = std::max(v.modified_ns, v.changed_ns);
  bool whole_seconds = v.modified_ns % kSecond == 0 || v.changed_ns % kSecond == 0;
  // With times of 10.0 s and 10.4 s, one falls on a whole second, as coarse timestamps do, so
  // start must be past 12.4 s. Otherwise start need only be later than the newest time; an equal
  // one is not enough.
  return whole_seconds ? latest + 2 * kSecond < start : latest < start;
}

}  // namespace

Result<ModuleFile> read_module_file(const OpenModuleFile &file, const std::string &path) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const uint64_t start = nanoseconds_of(now);
  ModuleFile out;
  out.version = file.version;
  if (file.version.size > 0) out.bytes.resize(static_cast<std::size_t>(file.version.size));
  std::size_t used = 0;
  for (;;) {
    // Also reached at the end of an unchanged file: after 100 of 100 bytes the buffer grows, and
    // the next pread returns 0 and ends the loop.
    if (used == out.bytes.size()) {  // the file grew while read
      if (used >= static_cast<std::size_t>(kMaxModuleFileBytes))
        return cant_load(path, "the file grew past the " + std::to_string(kMaxModuleFileBytes) +
                                   " bytes a module file may have");
      out.bytes.resize(used + 65536);
    }
    ssize_t n = ::pread(file.fd.get(), out.bytes.data() + used, out.bytes.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cant_load(path, failure_of(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the unused tail, also when the file shrank.
  out.bytes.resize(used);
  struct stat st;
  out.settled = ::fstat(file.fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)} ==
                    file.version &&
                used == static_cast<std::size_t>(file.version.size) && settled_before(file.version, start);
  return out;
}

Result<ModuleFile> read_module_file(const std::string &path) {
  Result<OpenModuleFile> file = open_module_file(path);
  if (!file) return std::move(file).take_error();
  return read_module_file(*file, path);
}

}  // namespace corvane
