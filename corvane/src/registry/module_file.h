// Reading a module file: only regular files are read, and what identifies
// the version read (device, inode, size and times) is kept to notice changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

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

// Reads the whole file without blocking on FIFOs or devices; errors as above,
// and a file above kMaxModuleFileBytes is refused without reading it.
Result<ModuleFile> read_module_file(const std::string &path);

}  // namespace corvane
