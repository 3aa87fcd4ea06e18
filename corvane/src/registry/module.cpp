#include "registry/module.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "cache/module_cache.h"
#include "engine/code_pages.h"
#include "registry/path_rules.h"
#include "registry/registry_lock.h"

namespace corvane {

namespace {

struct ModuleRegistry {
  RegistryLock lock{"CORVANE_MODULES"};
  std::unordered_map<std::string, ModuleEntryRef, TextHash, TextEq> map;

  // One load at a time per path, so that concurrent loads of one path
  // compile it once; loads of other paths and runs do not wait for it.
  std::mutex loading_lock;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>, TextHash, TextEq> loading;

  // Failed loads, with what the path named then.
  struct Failure {
    FileVersion stamp;
    std::string error;
  };
  std::mutex failures_lock;
  std::unordered_map<std::string, Failure, TextHash, TextEq> failures;
};

// Bounds the failures kept (paths named by .htaccess files are many).
constexpr std::size_t kMaxRememberedFailures = 4096;

thread_local bool t_failure_repeated = false;

ModuleRegistry &modules() {
  static ModuleRegistry *registry = new ModuleRegistry;
  return *registry;
}

ModuleEntryRef lookup(std::string_view path) {
  ReadGuard guard(modules().lock);
  auto it = modules().map.find(path);
  return it == modules().map.end() ? nullptr : it->second;
}

std::shared_ptr<std::mutex> load_lock_of(const std::string &path) {
  std::lock_guard guard(modules().loading_lock);
  std::shared_ptr<std::mutex> &lock = modules().loading[path];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

// Reservations as memory_reservation_for() gives them: 0 is the largest.
bool covers(uint64_t reservation, uint64_t wanted) { return reservation == 0 || (wanted != 0 && reservation >= wanted); }

uint64_t wider(uint64_t a, uint64_t b) { return a == 0 || b == 0 ? 0 : std::max(a, b); }

uint64_t reservation_of(const ModuleEntryRef &entry) { return entry->instances.primary().memory_reservation; }

bool is_current(const ModuleEntryRef &entry, const FileVersion &version, uint64_t reservation) {
  return entry != nullptr && entry->version == version && covers(reservation_of(entry), reservation);
}

std::optional<std::string> remembered_failure(const std::string &path, const FileVersion &stamp) {
  std::lock_guard guard(modules().failures_lock);
  auto it = modules().failures.find(path);
  if (it == modules().failures.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.error;
}

Result<void> remember(const std::string &path, const FileVersion &stamp, Result<void> result) {
  std::lock_guard guard(modules().failures_lock);
  auto &failures = modules().failures;
  if (result) {
    failures.erase(path);
    return result;
  }
  if (failures.size() >= kMaxRememberedFailures && failures.find(path) == failures.end()) failures.clear();
  failures[path] = {stamp, result.error()};
  return result;
}

Result<void> read_and_compile(const std::string &path, uint64_t reservation);
Result<void> load_changed(const std::string &path, const ModuleEntryRef &loaded, const FileVersion &stamp,
                          uint64_t reservation);

}  // namespace

ModuleEntry::ModuleEntry(std::string p, FileVersion v, RunnableModulePtr compiled)
    : path(std::move(p)), version(v), instances(std::move(compiled)) {}

namespace {

FileIdentity identity_of(const FileVersion &v) {
  return FileIdentity{static_cast<uint64_t>(v.device), static_cast<uint64_t>(v.inode), static_cast<int64_t>(v.size),
                      v.modified_ns, v.changed_ns};
}

// The module made from the cache's code: mapped, or where the file system
// refuses executable mappings of its files, read.
Result<RunnableModulePtr> from_cached_code(const std::vector<char> &file, const std::string &path, uint64_t max_memory,
                                           CachedModule &cached) {
  Result<RunnableModulePtr> runnable =
      compile_module(file, path, max_memory, SerializedCode{cached.code(), cached.code_file()});
  if (runnable || cached.code_file().empty() || !cached.read_code()) return runnable;
  return compile_module(file, path, max_memory, SerializedCode{cached.code(), {}});
}

}  // namespace

Result<CompiledModule> compile_with_cache(const std::vector<char> &file, const std::string &path, uint64_t max_memory,
                                          const FileVersion *settled) {
  std::optional<FileIdentity> identity;
  if (settled != nullptr) identity = identity_of(*settled);
  CachedModule cached = look_up_module(file, path, compiled_code_settings(memory_reservation_for(max_memory)),
                                       identity ? &*identity : nullptr);
  Result<RunnableModulePtr> runnable = from_cached_code(file, path, max_memory, cached);
  if (!runnable) return std::move(runnable).take_error();
  if (cached.has_code()) {
    cached.used();
    return CompiledModule{std::move(runnable).value(), true};
  }
  if (!cached.wants_code()) {
    cached.compiled(CodeBytes{});
    return CompiledModule{std::move(runnable).value(), false};
  }
  {
    Result<EngineBytes> code = serialize_module(runnable.value()->module.get());
    cached.compiled(code ? Result<CodeBytes>(code->bytes()) : Result<CodeBytes>(make_error(code.error())));
  }
  if (compiles_in_parallel(file.size())) {
    // A large module runs from the mapping of the entry just kept, as after
    // a warm start, so that its compiled copy is not held in memory.
    if (cached.find_kept(path)) {
      Result<RunnableModulePtr> mapped =
          compile_module(file, path, max_memory, SerializedCode{cached.code(), cached.code_file()});
      if (mapped) runnable = std::move(mapped);
    }
    // What the compiled and serialized copies left free, and the code that
    // compiled, serialized and kept them.
    malloc_trim(0);
    release_own_code_pages();
  }
  return CompiledModule{std::move(runnable).value(), false};
}

std::optional<CompiledModule> load_recorded(const FileVersion &version, const std::string &path, uint64_t max_memory) {
  CachedModule cached =
      look_up_file(identity_of(version), path, compiled_code_settings(memory_reservation_for(max_memory)));
  if (!cached.has_code()) return std::nullopt;
  Result<RunnableModulePtr> runnable = from_cached_code({}, path, max_memory, cached);
  if (!runnable) return std::nullopt;
  cached.used();
  return CompiledModule{std::move(runnable).value(), true};
}

Result<void> load_module(std::string_view path_view, uint64_t max_memory) {
  std::string path(path_view);
  t_failure_repeated = false;
  uint64_t reservation = memory_reservation_for(max_memory);
  // Loaded paths come back often (per-directory files repeat their
  // directives on every request): an unchanged file costs one stat, and one
  // that failed to load one or two.
  Result<FileVersion> now = module_file_version(path);
  if (path.empty()) return now.ok() ? make_error("Can't find path: ") : std::move(now).take_error();
  ModuleEntryRef loaded = lookup(path);
  if (now && is_current(loaded, now.value(), reservation)) return success();
  FileVersion stamp = now ? now.value() : file_stamp(path);
  if (std::optional<std::string> failed = remembered_failure(path, stamp)) {
    t_failure_repeated = true;
    return make_error(*failed);
  }
  if (!now) return remember(path, stamp, std::move(now).take_error());
  return load_changed(path, loaded, stamp, reservation);
}

bool last_load_failure_repeated() { return t_failure_repeated; }

namespace {

Result<void> load_changed(const std::string &path, const ModuleEntryRef &loaded, const FileVersion &stamp,
                          uint64_t reservation) {
  std::shared_ptr<std::mutex> load_lock = load_lock_of(path);
  std::unique_lock loading(*load_lock, std::try_to_lock);
  // While another thread compiles the changed file, the code loaded before
  // keeps serving instead of every caller waiting for that compile.
  if (!loading.owns_lock() && loaded != nullptr) return success();
  if (!loading.owns_lock()) {
    loading.lock();
    // The thread that held it may have failed on this very file.
    if (std::optional<std::string> failed = remembered_failure(path, stamp)) {
      t_failure_repeated = true;
      return make_error(*failed);
    }
  }
  // Remembered before the lock is released, so that no waiting thread
  // reads the same file again.
  return remember(path, stamp, read_and_compile(path, reservation));
}

Result<void> read_and_compile(const std::string &path, uint64_t reservation) {
  Result<OpenModuleFile> file = open_module_file(path);
  if (!file) return std::move(file).take_error();
  ModuleEntryRef loaded = lookup(path);
  if (is_current(loaded, file->version, reservation)) return success();  // loaded meanwhile
  // What the entry loaded before needed stays covered.
  if (loaded != nullptr) reservation = wider(reservation, reservation_of(loaded));

  // An unchanged file whose code the cache recorded is not read.
  std::optional<CompiledModule> compiled = load_recorded(file->version, path, reservation);
  if (!compiled) {
    Result<ModuleFile> bytes = read_module_file(*file, path);
    if (!bytes) return std::move(bytes).take_error();
    Result<CompiledModule> made =
        compile_with_cache(bytes->bytes, path, reservation, bytes->settled ? &bytes->version : nullptr);
    if (!made) return make_error("Can't load module from `" + path + "`! " + made.error());
    compiled.emplace(std::move(made).value());
  }
  auto entry = std::make_shared<const ModuleEntry>(path, file->version, std::move(compiled->runnable));

  ModuleEntryRef replaced;  // freed outside the lock, once no run holds it
  {
    WriteGuard guard(modules().lock);
    ModuleEntryRef &slot = modules().map[path];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
  return success();
}

}  // namespace

bool module_is_loaded(std::string_view path) { return lookup(path) != nullptr; }

ModuleEntryRef find_module(std::string_view path) { return lookup(path); }

}  // namespace corvane
