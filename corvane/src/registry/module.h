// The registry of loaded modules, keyed by the path text as given; it
// compiles them with the engine, through the module cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/module_file.h"
#include "base/result.h"
#include "engine/wasm_engine.h"

namespace corvane {

struct ModuleEntry {
  ModuleEntry(std::string path, FileVersion version, RunnableModulePtr compiled);

  std::string path;
  FileVersion version;                      // of the file it was compiled from
  InstanceSource instances;
};

using ModuleEntryRef = std::shared_ptr<const ModuleEntry>;

// A module file compiled for its runs, from the module cache when that holds
// its code (else compiled, and kept there when the cache can); `path` names
// the file in messages. The errors are those of compiling.
struct CompiledModule {
  RunnableModulePtr runnable;
  bool from_cache = false;
};
// `settled`: the version that names these bytes (ModuleFile::settled), for
// the cache to record.
Result<CompiledModule> compile_with_cache(const std::vector<char> &file, const std::string &path,
                                          uint64_t max_memory = 0, const FileVersion *settled = nullptr);
// The module from the code the cache recorded for this version of the file
// (see compile_with_cache's `settled`), without reading the file; nothing
// where there is no such code or the engine refuses it.
std::optional<CompiledModule> load_recorded(const FileVersion &version, const std::string &path,
                                            uint64_t max_memory = 0);

// Loads the module at `path`, or loads it afresh when its file has changed
// since or its instances' memories were reserved for less than max_memory
// bytes each (0: 4 GiB); a reservation only grows. Compiling happens outside
// the registry's lock; a failed load leaves the registry as it was. A failure
// is remembered with what the path named (file_stamp): until that changes,
// loads of the path fail at once with the same error, without reading the
// file again.
Result<void> load_module(std::string_view path, uint64_t max_memory = 0);
// Whether the calling thread's last failed load_module gave a remembered
// failure (one reported before) rather than a new one.
bool last_load_failure_repeated();
bool module_is_loaded(std::string_view path);

// The entry loaded under `path`, or null. A run holds the reference for as
// long as it uses the entry (a newer load replaces the entry in the registry,
// not under the run); the registry's lock is held only for the lookup.
ModuleEntryRef find_module(std::string_view path);

}  // namespace corvane
