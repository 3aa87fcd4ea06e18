// A directory of files that only its owner (this process's user, or root)
// can have written: checked when opened, each file checked when read, files
// replaced atomically, the least recently used removed beyond a size bound.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvane {

// A whole file's bytes, read (not mapped: a file cut short meanwhile must not
// fault its reader).
class FileContents {
 public:
  FileContents() = default;
  FileContents(std::unique_ptr<unsigned char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  const unsigned char *data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// A checked file of the directory, open.
struct OpenedFile {
  UniqueFd fd;
  struct stat status;
};

// A file's bytes mapped read-only, for files only the directory's owner or
// root can change (another writer could change them under their reader).
class MappedFile {
 public:
  static Result<MappedFile> map(const OpenedFile &file);
  MappedFile(MappedFile &&other) noexcept;
  MappedFile &operator=(MappedFile &&) = delete;
  ~MappedFile();
  const unsigned char *data() const { return static_cast<const unsigned char *>(data_); }
  std::size_t size() const { return size_; }

 private:
  MappedFile(void *data, std::size_t size) : data_(data), size_(size) {}
  void *data_ = nullptr;
  std::size_t size_ = 0;
};

class CacheDir {
 public:
  // Opens the directory, making it (and missing parents) with `mode` when
  // absent. Refused, with the reason as the error: a symbolic link, not a
  // directory, owned by another user than this one or root, writable by
  // group or others, or inside a directory others could replace it in.
  static Result<CacheDir> open(const std::string &path, mode_t mode);

  CacheDir(CacheDir &&other) noexcept = default;
  CacheDir &operator=(CacheDir &&) = delete;

  const std::string &path() const { return path_; }
  // Files are only written into a directory this process's user owns.
  bool writable() const { return writable_; }

  // The file's bytes; nothing when absent; an error when it is not a regular
  // file owned by this user or root and written by no one else.
  Result<std::optional<FileContents>> read(const std::string &name) const;
  // The file, open, after the checks of read(); nothing when absent.
  Result<std::optional<OpenedFile>> open_file(const std::string &name) const;
  // The whole file's bytes, read from its descriptor.
  static Result<FileContents> read_file(const OpenedFile &file);
  // The directory's owner (the holder of what it keeps private).
  uid_t owner() const { return owner_; }
  // The bytes of a file only the directory's owner can read or write (a
  // key): nothing when absent; an error when it is anything else.
  Result<std::optional<FileContents>> read_private(const std::string &name) const;
  // Writes the bytes to `name` unless it exists already: true when written,
  // false when another process was first.
  Result<bool> create(const std::string &name, std::span<const unsigned char> bytes, mode_t mode) const;
  // Marks the file as just used (for eviction), where this user may.
  void touch(const std::string &name) const;
  // Writes the parts to a temporary file and renames it over `name`.
  Result<void> replace(const std::string &name, std::span<const std::span<const unsigned char>> parts,
                       mode_t mode) const;
  // Removes the least recently used files whose names `counts` accepts until
  // they take at most max_bytes, keeping `keep`; also stale temporary files.
  void evict(std::uint64_t max_bytes, const std::string &keep, bool (*counts)(const std::string &name)) const;

 private:
  CacheDir(std::string path, UniqueFd fd, uid_t owner)
      : path_(std::move(path)), fd_(std::move(fd)), owner_(owner), writable_(owner == ::geteuid()) {}
  // Not valid: no such file.
  Result<UniqueFd> open_checked(const std::string &name, struct stat &st) const;
  Result<std::string> write_temp(const std::string &name, std::span<const std::span<const unsigned char>> parts,
                                 mode_t mode) const;
  std::string path_;
  UniqueFd fd_;
  uid_t owner_ = 0;
  bool writable_ = false;
};

}  // namespace corvane
