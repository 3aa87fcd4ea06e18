// Compiled modules kept on disk, so that a module file is compiled once:
// entries are keyed by a SHA-256 of the file's bytes, the engine's version
// and settings, the build of this code (engine included) and the CPU's
// features, and hold the engine's serialized code with an authentication
// code of it. The cache keeps and checks bytes; the module registry compiles.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cache/cache_layout.h"

namespace corvane {

// The directory that holds the entries; empty: compiled modules are not kept.
// A missing directory is made (kCacheDirMode) at first use. A process that can't
// write it (it belongs to root, the process runs as another user) reads its
// entries and keeps its own in the subdirectory user_dir_name(its user), when
// that exists and belongs to it.
void set_module_cache_dir(std::string dir);
std::string module_cache_dir();

// Bound on the entries' total size; beyond it the least recently used go.
constexpr std::uint64_t kModuleCacheMaxBytes = std::uint64_t{4} << 30;

using CodeBytes = std::span<const unsigned char>;

// What the cache holds for one load of a module file: the code of a usable
// entry, or where code compiled afresh is to be kept. Entries that fail a
// check are passed over; each costs one line on standard error once the
// module is compiled afresh (a directory that can't be used costs one line
// at once).
// What identifies a version of a module file: device, inode, size and
// modification and change times.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::uint64_t changed_ns = 0;
};

class CachedModule {
 public:
  CachedModule(CachedModule &&) noexcept;
  CachedModule &operator=(CachedModule &&) = delete;
  ~CachedModule();

  // Whether a usable entry was found; its code is code() in memory, or, when
  // code_file() is not empty, the engine maps it from that path (the file
  // stays open while this lives). Only files the directory's owner or root
  // alone can change are mapped.
  bool has_code() const;
  CodeBytes code() const;
  const std::string &code_file() const;
  // Reads the mapped entry into memory instead (where the engine can't map
  // it: a file system mounted noexec), checked again; false: it can't be.
  bool read_code();
  // The entry's code served the load.
  void used();
  // Whether code compiled afresh would be kept (a directory this process may
  // write is there).
  bool wants_code() const;
  // The module was compiled afresh: reports the entries passed over, and
  // keeps `code` (the engine's serialized form, or why there is none) when
  // wants_code().
  void compiled(const Result<CodeBytes> &code);
  // After compiled(): finds the entry just kept, under the key already
  // known, so that it can be mapped; false when there is none to map.
  bool find_kept(const std::string &path);

 public:
  struct State;

 private:
  explicit CachedModule(std::unique_ptr<State> state);
  void record();
  friend CachedModule look_up_module(const std::vector<char> &, const std::string &, const std::string &,
                                     const FileIdentity *);
  friend CachedModule look_up_file(const FileIdentity &, const std::string &, const std::string &);
  std::unique_ptr<State> state_;
};

// Looks up the module file's bytes compiled with `engine_settings` (the
// engine's version and what of its settings the code depends on, its memory
// reservation included), in the directory set by set_module_cache_dir; `path`
// only names the file in messages.
// `settled`: the file's identity names these bytes (nothing changed the file
// while it was read, and a later change gives it another identity); once
// their code is found or kept, a record of the identity is kept too, so that
// a later load of the unchanged file finds the code by look_up_file without
// reading it.
CachedModule look_up_module(const std::vector<char> &file, const std::string &path, const std::string &engine_settings,
                            const FileIdentity *settled = nullptr);

// The code recorded for the file's identity, without its bytes: where no
// usable record or entry is found, the file is to be read and looked up by
// look_up_module (what was passed over here is not reported).
CachedModule look_up_file(const FileIdentity &file, const std::string &path, const std::string &engine_settings);

// Loads of this process served by the cache, and compiled afresh.
struct ModuleCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
};
ModuleCacheStats module_cache_stats();

}  // namespace corvane
