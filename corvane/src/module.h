// The registry of loaded modules, keyed by the path text as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_handles.h"
#include "result.h"

namespace corvane {

// What a run needs besides the compiled module, made once per module: the
// linker with the WASI functions and the pre-instantiated module. The error
// texts are kept so that runs report them in their place.
struct PreparedModule {
  LinkerPtr linker;
  std::string linker_error;       // adding the WASI functions failed
  InstancePrePtr instance_pre;
  std::string instantiate_error;  // imports not satisfied
  std::string start_error;        // no `_start` of type () -> ()
};

struct ModuleEntry {
  std::string path;
  std::optional<std::string> program_name;  // last normal component of path
  EnginePtr engine;
  ModulePtr module;
  PreparedModule prepared;
};

Result<void> load_module(std::string_view path);
bool module_is_loaded(std::string_view path);  // under the read lock

// Holds CORVANE_MODULES for reading while it lives; entries found through it
// stay valid that long.
class ModulesReader {
 public:
  ModulesReader();
  ~ModulesReader();
  ModulesReader(const ModulesReader &) = delete;
  ModulesReader &operator=(const ModulesReader &) = delete;
  const ModuleEntry *find(std::string_view path) const;
};

}  // namespace corvane
