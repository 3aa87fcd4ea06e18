// Reading a module file: only regular files are read, and what identifies
// the version read (device, inode, size and times) is kept to notice changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvane {

struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  uint64_t modified_ns = 0;
  uint64_t changed_ns = 0;
  bool operator==(const FileVersion &) const = default;
};

struct ModuleFile {
  FileVersion version;
  std::vector<char> bytes;
  // The version did not change while the file was read, and its times lie
  // before the read began (by two seconds where they are whole seconds, as
  // on file systems that keep no finer ones): whatever changes the file
  // afterwards gives it another version, so the version names these bytes.
  bool settled = false;
};

// A module file opened for reading, and the version opened.
struct OpenModuleFile {
  UniqueFd fd;
  FileVersion version;
};

// Module files larger than this are refused before they are read.
constexpr off_t kMaxModuleFileBytes = off_t{256} << 20;

// What the path names now, of any kind (symbolic links followed); all zero
// when nothing is there. A change of it means the file may have changed.
FileVersion file_stamp(const std::string &path);

// The version of the file at `path` now (symbolic links followed). The error
// is the load's whole message: "Can't find path: P" for a missing file or a
// directory, "Can't load module from `P`! ..." for other kinds of file.
Result<FileVersion> module_file_version(const std::string &path);

// Opens the file without blocking on FIFOs or devices; errors as above, and a
// file above kMaxModuleFileBytes is refused.
Result<OpenModuleFile> open_module_file(const std::string &path);
// Reads the opened file whole (`path` names it in messages).
Result<ModuleFile> read_module_file(const OpenModuleFile &file, const std::string &path);
// Both.
Result<ModuleFile> read_module_file(const std::string &path);

}  // namespace corvane
