// Compiled modules kept on disk, so that a module file is compiled once:
// entries are keyed by a SHA-256 of the file's bytes, the engine's version
// and settings, the build of this code (engine included) and the CPU's
// features, and hold the engine's serialized code
// with a digest of it. Entries that fail a check are compiled afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_handles.h"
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

struct CompiledModule {
  ModulePtr module;
  bool from_cache = false;
};

// The module compiled from a module file's bytes, from the cache when it
// holds it (else compiled and stored). The errors are those of compiling; an
// entry or a directory that can't be used costs one line on standard error
// and a compile.
// The engine is made for memory_reservation (see memory_reservation_for),
// which is part of the key.
Result<CompiledModule> compile_with_cache(wasm_engine_t *engine, const std::vector<char> &file,
                                          const std::string &path, uint64_t memory_reservation = 0);
// The same, as a ModuleCompiler.
Result<ModulePtr> compile_module_cached(wasm_engine_t *engine, const std::vector<char> &file,
                                        const std::string &path, uint64_t memory_reservation);

// Loads of this process served by the cache, and compiled afresh.
struct ModuleCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
};
ModuleCacheStats module_cache_stats();

}  // namespace corvane
