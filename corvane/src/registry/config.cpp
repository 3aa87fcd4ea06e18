/*
 * Keeps named configurations and turns them into shared, read-only templates for execution
 * contexts. Changes are made under the write lock and discard the record's template;
 * config_template builds a new one at the next request and keeps it until the following change.
 * Templates already handed out are reference-counted, so they stay as they were when a
 * configuration is changed, replaced or removed.
 */
#include "registry/config.h"

#include <unordered_map>

#include "base/messages.h"
#include "registry/module.h"

namespace corvane {

namespace {

struct ConfigRegistry {
  RegistryLock lock{"CORVANE_CONFIGS"};
  std::unordered_map<std::string, WasmConfig, TextHash, TextEq> map;
};

// Created on first use and never destroyed: late callers may still use it.
ConfigRegistry &configs() {
  static ConfigRegistry *registry = new ConfigRegistry;
  return *registry;
}

// Needs the registry lock, and the pointer is good only while it is held, since a removal destroys
// the record.
WasmConfig *find_locked(std::string_view config_id) {
  auto &map = configs().map;
  auto it = map.find(config_id);
  return it == map.end() ? nullptr : &it->second;
}

Error not_created(std::string_view config_id) {
  return make_error("Wasm config '" + std::string(config_id) + "' not created previously!");
}

// Changes a configuration under the write lock.
template <typename Append>
Result<void> append(std::string_view config_id, Append &&append_to) {
  // Declared before the guard because locals are destroyed in reverse order; the other way round,
  // the last reference could be dropped with the lock still held.
  ContextTemplateRef old;  // freed outside the lock
  WriteGuard guard(configs().lock);
  WasmConfig *config = find_locked(config_id);
  if (config == nullptr) return not_created(config_id);
  // Runs under the write lock, so the callable must not call a function that takes this lock
  // again.
  append_to(*config);
  // Moving the reference out leaves `made` null, which is the sign for config_template to build
  // afresh. Code that changes a record without this step would leave contexts on the old values.
  old = std::move(config->made);
  return success();
}

}  // namespace

// Copies everything it needs, so the result does not depend on the record afterwards. It reads the
// record without locking; config_template calls it with the write lock held.
ContextTemplateRef make_context_template(const WasmConfig &config) {
  auto made = std::make_shared<ContextTemplate>();
  made->config_id = config.config_id;
  made->module_id = config.module_id;
  auto push_arg = [&](std::string_view arg) {
    Result<void> pushed = made->argv.append(arg);
    if (!pushed) fatal("FATAL! Wrong WASI args array Vector format! " + pushed.error());
  };
  // The program name takes the first place: module "/srv/app.wasm" with argument "x" gives
  // "app.wasm", "x". For a path such as "/srv/.." there is no name, and the configured arguments
  // start the list.
  if (std::optional<std::string_view> name = last_normal_component(config.module_id)) push_arg(*name);
  for (const std::string &arg : config.args) push_arg(arg);
  for (const EnvPair &env : config.envs) {
    // The pair LANG and C becomes the one string "LANG=C".
    Result<void> added = made->envs.append(env.first, "=", env.second);
    if (!added) fatal("FATAL! Wrong WASI envs array of duples Vector format! " + added.error());
  }
  made->dirs = config.dirs;
  made->mapdirs = config.mapdirs;
  made->preopen_roots = config.preopen_roots;
  made->limits = config.limits;
  made->entry = config.entry;
  return made;
}

ContextTemplateRef config_template(std::string_view config_id) {
  {
    ReadGuard guard(configs().lock);
    const WasmConfig *config = find_locked(config_id);
    if (config == nullptr) return nullptr;
    // The usual case: contexts made from an unchanged configuration need only the read lock and
    // share one template.
    if (config->made) return config->made;
  }
  WriteGuard guard(configs().lock);
  // Looked up again because the record may have been removed, or its template made by another
  // thread, between the two locks.
  WasmConfig *config = find_locked(config_id);
  if (config == nullptr) return nullptr;
  if (!config->made) config->made = make_context_template(*config);
  return config->made;
}

Result<void> create_config(std::string_view config_id) {
  if (config_id.empty()) return make_error("ERROR! Can't create WasmConfig for an empty config_id!");
  WasmConfig fresh;
  fresh.config_id = std::string(config_id);
  WriteGuard guard(configs().lock);
  // An id already in use gets the blank record, losing its module, arguments and all other
  // settings.
  configs().map.insert_or_assign(std::string(config_id), std::move(fresh));
  return success();
}

Result<void> remove_config(std::string_view config_id) {
  WasmConfig removed;  // freed outside the lock
  WriteGuard guard(configs().lock);
  auto it = configs().map.find(config_id);
  if (it == configs().map.end()) return not_created(config_id);
  removed = std::move(it->second);
  configs().map.erase(it);
  return success();
}

Result<void> add_config_preopen_root(std::string_view config_id, std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return make_error("a directory that bounds preopens must be absolute");
  // Stored in normalised form because path_beneath normalises only its path, not the directory it
  // compares with.
  return append(config_id, [&](WasmConfig &c) { c.preopen_roots.push_back(normalize_path(dir)); });
}

Result<void> set_config_module(std::string_view config_id, std::string_view module_id) {
  // Asked before the configurations' lock is taken, so that the two locks are
  // never held together; a loaded path stays loaded.
  bool loaded = module_is_loaded(module_id);
  ContextTemplateRef old;  // freed outside the lock
  WriteGuard guard(configs().lock);
  // A missing configuration is reported ahead of a module that is not loaded, although the module
  // was asked about first.
  WasmConfig *config = find_locked(config_id);
  if (config == nullptr)
    return make_error("Wasm config '" + std::string(config_id) + "' not found while setting module '" +
                      std::string(module_id) + "'");
  if (!loaded)
    return make_error("Wasm module '" + std::string(module_id) +
                      "' not loaded previously while setting to Wasm config '" + std::string(config_id) + "'");
  config->module_id = std::string(module_id);
  // The same step as in append, which is not used here because this function has error texts of
  // its own.
  old = std::move(config->made);
  return success();
}

Result<void> add_config_arg(std::string_view config_id, std::string_view arg) {
  // Each call adds one argument, so the order of calls is the order the guest sees.
  return append(config_id, [&](WasmConfig &c) { c.args.emplace_back(arg); });
}

Result<void> add_config_env(std::string_view config_id, std::string_view name, std::string_view value) {
  return append(config_id, [&](WasmConfig &c) { c.envs.emplace_back(name, value); });
}

Result<void> add_config_dir(std::string_view config_id, std::string_view dir) {
  return append(config_id, [&](WasmConfig &c) { c.dirs.emplace_back(dir); });
}

Result<void> add_config_mapdir(std::string_view config_id, std::string_view map, std::string_view dir) {
  return append(config_id, [&](WasmConfig &c) { c.mapdirs.emplace_back(map, dir); });
}

Result<void> set_config_bound(std::string_view config_id, Bound bound, uint64_t value) {
  // Overwrites the earlier value, but goes through append for its lock and for discarding the
  // template.
  return append(config_id, [&](WasmConfig &c) { c.limits[bound] = value; });
}

Result<void> set_config_entry(std::string_view config_id, std::string_view function) {
  return append(config_id, [&](WasmConfig &c) { c.entry.function = std::string(function); });
}

Result<void> set_config_trap_unknown_imports(std::string_view config_id, bool trap) {
  return append(config_id, [&](WasmConfig &c) { c.entry.trap_unknown_imports = trap; });
}

// Compares whole components: "/srv/www/a" beneath "/srv" gives "www/a", while "/srvx" is not
// beneath "/srv". `dir` must already be normalised.
std::optional<std::string> path_beneath(std::string_view path, std::string_view dir) {
  const std::string normalized = normalize_path(path);  // the components point into it
  const std::vector<PathComponent> p = split_path(normalized);
  const std::vector<PathComponent> d = split_path(dir);
  // A path with fewer components than `dir` can't lie in it, and the loop below relies on this for
  // its index into `p`.
  if (d.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (!(d[i] == p[i])) return std::nullopt;
  std::string rest;
  for (std::size_t i = d.size(); i < p.size(); ++i) push_component(rest, p[i]);
  return rest.empty() ? std::string(".") : rest;
}

Result<std::optional<std::string>> get_mapped_path(std::string_view config_id, std::string_view path) {
  // Held until the mapping is done, as the list of mappings belongs to the record.
  ReadGuard guard(configs().lock);
  const WasmConfig *config = find_locked(config_id);
  if (config == nullptr) return not_created(config_id);
  return map_host_path(config->mapdirs, path);
}

}  // namespace corvane
