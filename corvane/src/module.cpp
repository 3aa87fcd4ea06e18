/*
 * Compiles module files and keeps the results in a process-wide table, so that each path text is
 * compiled once. Two spellings of one file are two entries. load_module does every step that can
 * fail before it adds the entry, so a failed load leaves nothing behind and can be tried again.
 */
#include "module.h"

#include <sys/stat.h>

#include <memory>
#include <unordered_map>

#include "module_cache.h"
#include "path_rules.h"
#include "registry_lock.h"
#include "wasm_engine.h"

namespace corvane {

namespace {

struct ModuleRegistry {
  RegistryLock lock{"CORVANE_MODULES"};
  // Entries are boxed so that readers' pointers survive rehashing.
  std::unordered_map<std::string, std::unique_ptr<ModuleEntry>, TextHash, TextEq> map;
};

ModuleRegistry &modules() {
  static ModuleRegistry *registry = new ModuleRegistry;
  return *registry;
}

const ModuleEntry *find_locked(std::string_view path) {
  auto &map = modules().map;
  auto it = map.find(path);
  return it == map.end() ? nullptr : it->second.get();
}

// stat follows symbolic links, and whatever is not a directory passes.
bool is_file(const std::string &path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> load_module(std::string_view path_view) {
  // Loaded paths come back often (per-directory files repeat their
  // directives on every request): they need not wait for running guests.
  if (module_is_loaded(path_view)) return success();
  WriteGuard guard(modules().lock);
  // Asked again because another thread may have loaded the path between the read lock and this
  // write lock.
  if (find_locked(path_view) != nullptr) return success();

  std::string path(path_view);
  if (!is_file(path)) return make_error("Can't find path: " + path);

  EnginePtr engine = create_engine();
  Result<CompiledModule> module = compile_module_cached(engine.get(), path);
  if (!module) return make_error("Can't load module from `" + path + "`! " + module.error());

  auto entry = std::make_unique<ModuleEntry>();
  entry->path = path;
  // The name is a view into `path`, so it is copied before `path` is moved below.
  if (auto name = last_normal_component(path)) entry->program_name.emplace(*name);
  entry->engine = std::move(engine);
  entry->module = std::move(module->module);
  entry->prepared = prepare_module(entry->engine.get(), entry->module.get());
  modules().map.emplace(std::move(path), std::move(entry));
  return success();
}

bool module_is_loaded(std::string_view path) {
  ReadGuard guard(modules().lock);
  return find_locked(path) != nullptr;
}

// The lock is held for the reader's whole life, which is what keeps pointers from find valid.
ModulesReader::ModulesReader() { modules().lock.lock_read(); }
ModulesReader::~ModulesReader() { modules().lock.unlock(); }
const ModuleEntry *ModulesReader::find(std::string_view path) const { return find_locked(path); }

}  // namespace corvane
