// Named Wasm configurations: which module runs with which arguments,
// environment and directories.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bounds/run_limits.h"
#include "registry/path_rules.h"
#include "registry/registry_lock.h"
#include "base/result.h"
#include "base/string_list.h"

namespace corvane {

using EnvPair = std::pair<std::string, std::string>;      // name, value

// How a run enters its module.
struct RunEntry {
  std::string function;               // called after `_initialize`; empty: `_start`
  bool trap_unknown_imports = false;  // imports the host lacks trap when called
};

// What the execution contexts made from a configuration share, read-only:
// the configuration as it stood, with its argument list and environment in
// the form the guest receives them.
struct ContextTemplate {
  std::string config_id;
  std::string module_id;
  // The program name (the module file's last normal component, when it has
  // one), then the arguments.
  StringList argv{"arguments"};
  StringList envs{"environment variables"};  // "name=value"
  std::vector<std::string> dirs;
  std::vector<MapDirPair> mapdirs;
  std::vector<std::string> preopen_roots;
  RunLimits limits;
  RunEntry entry;
};

using ContextTemplateRef = std::shared_ptr<const ContextTemplate>;

struct WasmConfig {
  std::string config_id;
  std::string module_id;
  std::vector<std::string> args;
  std::vector<EnvPair> envs;
  std::vector<std::string> dirs;
  std::vector<MapDirPair> mapdirs;
  // When not empty, every preopened directory lies beneath one of these and
  // is opened without leaving it.
  std::vector<std::string> preopen_roots;
  RunLimits limits;
  RunEntry entry;
  // Made from the above by the first context after a change.
  ContextTemplateRef made;
};

ContextTemplateRef make_context_template(const WasmConfig &config);

Result<void> create_config(std::string_view config_id);
Result<void> remove_config(std::string_view config_id);
Result<void> add_config_preopen_root(std::string_view config_id, std::string_view dir);
Result<void> set_config_module(std::string_view config_id, std::string_view module_id);
Result<void> add_config_arg(std::string_view config_id, std::string_view arg);
Result<void> add_config_env(std::string_view config_id, std::string_view name, std::string_view value);
Result<void> add_config_dir(std::string_view config_id, std::string_view dir);
Result<void> add_config_mapdir(std::string_view config_id, std::string_view map, std::string_view dir);
Result<void> set_config_bound(std::string_view config_id, Bound bound, uint64_t value);
Result<void> set_config_entry(std::string_view config_id, std::string_view function);
Result<void> set_config_trap_unknown_imports(std::string_view config_id, bool trap);
// The guest path for a host path; nullopt when no mapping applies.
Result<std::optional<std::string>> get_mapped_path(std::string_view config_id, std::string_view path);

// Whether `path` (normalised) lies in `dir` or beneath it, component-wise;
// the rest of its path below `dir` ("." for `dir` itself) when it does.
std::optional<std::string> path_beneath(std::string_view path, std::string_view dir);

// The template of the configuration as it stands; null when there is no
// such configuration.
ContextTemplateRef config_template(std::string_view config_id);

}  // namespace corvane
