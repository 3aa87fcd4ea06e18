// The registry of loaded modules, keyed by the path text as given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_handles.h"
#include "result.h"
#include "wasm_engine.h"

namespace corvane {

// Members are destroyed in reverse order: the prepared module and the
// compiled module go before their engine.
struct ModuleEntry {
  std::string path;
  std::optional<std::string> program_name;  // last normal component of path
  EnginePtr engine;
  ModulePtr module;
  PreparedModule prepared;
};

using ModuleEntryRef = std::shared_ptr<const ModuleEntry>;

Result<void> load_module(std::string_view path);
bool module_is_loaded(std::string_view path);

// The entry loaded under `path`, or null. A run holds the reference for as
// long as it uses the entry; the registry's lock is held only for the lookup.
ModuleEntryRef find_module(std::string_view path);

}  // namespace corvane
