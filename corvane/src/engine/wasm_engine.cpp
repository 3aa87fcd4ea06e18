#include "engine/wasm_engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/messages.h"
#include "base/utf8.h"
#include "engine/code_pages.h"
#include "engine/compile_arenas.h"
#include "engine/trap_signals.h"
#include "wasi/wasi.h"

// Compiles on a pool of threads joined before it returns (corvane/engine/lib.rs).
extern "C" wasmtime_error_t *corvane_module_compile(const wasm_engine_t *engine, const uint8_t *wasm, std::size_t len,
                                                    std::size_t threads, wasmtime_module_t **out);
// Resets pooled memories by the pages their runs dirtied (corvane/engine/lib.rs).
extern "C" void corvane_pooling_pagemap_scan_set(wasmtime_pooling_allocation_config_t *pool, bool enable);

namespace corvane {

namespace {

std::string take_message(wasm_byte_vec_t &message) {
  std::string text(message.data, message.size);
  wasm_byte_vec_delete(&message);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text;
}

// The engine formats errors as the message, then "Caused by:" and the chain.
std::string first_part(std::string detailed) {
  std::size_t cause = detailed.find("\n\nCaused by:");
  if (cause != std::string::npos) detailed.resize(cause);
  return detailed;
}

// The text-format parser names its input "<anon>"; name the file instead.
std::string name_the_file(std::string message, const std::string &path) {
  const std::string anon = "<anon>";
  std::size_t at = message.find(anon);
  if (at != std::string::npos) message.replace(at, anon.size(), path);
  return message;
}

std::string start_error_of(const wasmtime_module_t *module) {
  wasm_exporttype_vec_t exports;
  wasmtime_module_exports(module, &exports);
  std::string error = "failed to find function export `_start`";
  for (std::size_t i = 0; i < exports.size; ++i) {
    const wasm_name_t *name = wasm_exporttype_name(exports.data[i]);
    if (std::string_view(name->data, name->size) != "_start") continue;
    const wasm_externtype_t *type = wasm_exporttype_type(exports.data[i]);
    const wasm_functype_t *func = wasm_externtype_as_functype_const(type);
    if (func == nullptr) break;
    std::size_t params = wasm_functype_params(func)->size, results = wasm_functype_results(func)->size;
    if (params == 0 && results == 0) {
      error.clear();
    } else {
      error = "type mismatch: `_start` has " + std::to_string(params) + " parameter(s) and " +
              std::to_string(results) + " result(s), expected none";
    }
    break;
  }
  wasm_exporttype_vec_delete(&exports);
  return error;
}

}  // namespace

std::string error_detailed(const wasmtime_error_t *error) {
  wasm_name_t message;
  wasmtime_error_message(error, &message);
  return take_message(message);
}

std::string error_short(const wasmtime_error_t *error) { return first_part(error_detailed(error)); }

std::string trap_detailed(const wasm_trap_t *trap) {
  wasm_message_t message;
  wasm_trap_message(trap, &message);
  return take_message(message);
}

std::string trap_short(const wasm_trap_t *trap) { return first_part(trap_detailed(trap)); }

namespace {

// Instances come from a pool of slots reserved once per engine: a run then
// reuses a slot instead of mapping and unmapping a linear memory, which costs
// most of a short run and serialises the threads of a process on its memory
// map. A slot holds one memory and one table, which is what compilers emit;
// other modules get an engine that allocates on demand.
constexpr uint32_t kPoolSlots = 128;
constexpr uint32_t kMemoriesPerModule = 1;
constexpr uint32_t kTablesPerModule = 1;
constexpr std::size_t kTableElements = 1u << 20;
constexpr std::size_t kMaxInstanceSize = std::size_t{1} << 30;
// The first MiB of a slot's memory stays mapped: the pages a run dirtied
// there are cleared (or copied from the module's image) for the next one,
// the rest are given back with madvise.
constexpr std::size_t kKeepResident = 1u << 20;
// Below this many bytes a module file is compiled on the calling thread.
constexpr std::size_t kSmallModule = 64 * 1024;

// The engine's defaults: a 4 GiB reservation and a 32 MiB guard after it.
constexpr uint64_t kDefaultReservation = uint64_t{4} << 30;
constexpr uint64_t kDefaultGuard = uint64_t{32} << 20;
// The guard of a smaller reservation, before and after each memory: its code
// checks bounds, the guard only lets it skip the check of small offsets.
constexpr uint64_t kSmallGuard = uint64_t{2} << 20;

// Pools reserve address space (no memory) for all their slots at once: at
// most this much in all, after which further engines allocate on demand
// (64 pools of 4 GiB memories, or thousands of small ones).
constexpr uint64_t kPooledBytesBudget = uint64_t{32} << 40;
std::atomic<uint64_t> pooled_bytes{0};

// Address space a pool reserves: one reservation and its guards per slot,
// one slot more for what the engine adds.
uint64_t pool_reservation(uint64_t memory_reservation) {
  uint64_t slot = memory_reservation ? memory_reservation + 2 * kSmallGuard : kDefaultReservation + kDefaultGuard;
  return uint64_t{kPoolSlots + 1} * slot;
}

wasm_config_t *engine_config(const EngineOptions &options) {
  const uint64_t memory_reservation = options.memory_reservation;
  wasm_config_t *config = wasm_config_new();
  if (config == nullptr) fatal("FATAL! Can't create the WebAssembly engine!");
  // Runs with a time limit are stopped at an epoch deadline.
  wasmtime_config_epoch_interruption_set(config, options.interruptible);
  // A parallel engine's compiles must run inside corvane_module_compile's
  // pool: elsewhere they would start the engine's global threads for good.
  wasmtime_config_parallel_compilation_set(config, options.parallel);
  if (memory_reservation != 0) {
    wasmtime_config_memory_reservation_set(config, memory_reservation);
    wasmtime_config_memory_guard_size_set(config, kSmallGuard);
    wasmtime_config_memory_reservation_for_growth_set(config, 0);
    wasmtime_config_memory_may_move_set(config, false);
  }
  if (!options.pooled) return config;
  wasmtime_pooling_allocation_config_t *pool = wasmtime_pooling_allocation_config_new();
  wasmtime_pooling_allocation_config_total_core_instances_set(pool, kPoolSlots);
  wasmtime_pooling_allocation_config_total_memories_set(pool, kPoolSlots * kMemoriesPerModule);
  wasmtime_pooling_allocation_config_total_tables_set(pool, kPoolSlots * kTablesPerModule);
  wasmtime_pooling_allocation_config_total_gc_heaps_set(pool, kPoolSlots);
  wasmtime_pooling_allocation_config_max_memories_per_module_set(pool, kMemoriesPerModule);
  wasmtime_pooling_allocation_config_max_tables_per_module_set(pool, kTablesPerModule);
  wasmtime_pooling_allocation_config_table_elements_set(pool, kTableElements);
  // Instances are allocated on the heap as they come; the engine's default
  // bound (1 MiB) refuses large programs (CPython), which were then compiled
  // a second time for an engine that allocates on demand.
  wasmtime_pooling_allocation_config_max_core_instance_size_set(pool, kMaxInstanceSize);
  if (memory_reservation != 0)
    wasmtime_pooling_allocation_config_max_memory_size_set(pool, static_cast<std::size_t>(memory_reservation));
  wasmtime_pooling_allocation_config_linear_memory_keep_resident_set(pool, kKeepResident);
  wasmtime_pooling_allocation_config_table_keep_resident_set(pool, kKeepResident);
  corvane_pooling_pagemap_scan_set(pool, true);
  wasmtime_pooling_allocation_strategy_set(config, pool);
  wasmtime_pooling_allocation_config_delete(pool);
  return config;
}

}  // namespace

bool compiles_in_parallel(std::size_t file_size) { return file_size >= kSmallModule; }

uint64_t memory_reservation_for(uint64_t max_memory) {
  constexpr uint64_t kPage = 64 * 1024;
  if (max_memory == 0 || max_memory >= kDefaultReservation) return 0;
  return (max_memory + kPage - 1) / kPage * kPage;
}

namespace {

// What the code an engine compiles depends on, recorded for each engine made
// here (an address reused by a later engine is recorded again).
struct CodeSettings {
  bool interruptible;
  uint64_t memory_reservation;
};
std::mutex code_settings_lock;
std::unordered_map<const wasm_engine_t *, CodeSettings> code_settings;

std::optional<CodeSettings> code_settings_of(const wasm_engine_t *engine) {
  std::lock_guard<std::mutex> guard(code_settings_lock);
  auto found = code_settings.find(engine);
  if (found == code_settings.end()) return std::nullopt;
  return found->second;
}

}  // namespace

EnginePtr create_engine(const EngineOptions &options) {
  EnginePtr engine(wasm_engine_new_with_config(engine_config(options)));
  if (!engine) fatal("FATAL! Can't create the WebAssembly engine!");
  {
    std::lock_guard<std::mutex> guard(code_settings_lock);
    code_settings[engine.get()] = CodeSettings{options.interruptible, options.memory_reservation};
  }
  capture_trap_handlers();
  recheck_trap_handlers();
  return engine;
}

namespace {

RunnableModulePtr runnable(PoolTicket pool, uint64_t memory_reservation, EnginePtr engine, ModulePtr module) {
  auto out = std::make_unique<RunnableModule>();
  out->pool = std::move(pool);
  out->memory_reservation = memory_reservation;
  out->engine = std::move(engine);
  out->module = std::move(module);
  out->prepared = prepare_module(out->engine.get(), out->module.get());
  return out;
}

// The same compiled code on an engine that allocates on demand; null if the
// engine refuses it.
RunnableModulePtr on_demand_copy(const RunnableModule &pooled) {
  wasm_byte_vec_t code;
  ErrorPtr error(wasmtime_module_serialize(pooled.module.get(), &code));
  if (error) return nullptr;
  EnginePtr engine = create_engine({.memory_reservation = pooled.memory_reservation});
  wasmtime_module_t *module = nullptr;
  error.reset(wasmtime_module_deserialize(engine.get(), reinterpret_cast<const uint8_t *>(code.data), code.size,
                                          &module));
  wasm_byte_vec_delete(&code);
  if (error) return nullptr;
  return runnable(PoolTicket(), pooled.memory_reservation, std::move(engine), ModulePtr(module));
}

}  // namespace

PoolTicket::~PoolTicket() {
  if (bytes_ != 0) pooled_bytes.fetch_sub(bytes_);
}

// The engine ends the process when it can't reserve its pool, so the pool is
// only asked for where a reservation of its size has just succeeded (an
// address-space limit or a tool such as valgrind may forbid it).
PoolTicket PoolTicket::take(uint64_t memory_reservation) {
  PoolTicket ticket;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return ticket;
  const uint64_t bytes = pool_reservation(memory_reservation);
  if (pooled_bytes.fetch_add(bytes) + bytes > kPooledBytesBudget) {
    pooled_bytes.fetch_sub(bytes);
    return ticket;
  }
  ticket.bytes_ = bytes;
  void *probe = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return PoolTicket();  // `ticket` gives its bytes back
  ::munmap(probe, bytes);
  return ticket;
}

WasmBinary::WasmBinary(wasm_byte_vec_t converted)
    : owned_(converted), data_(reinterpret_cast<const uint8_t *>(converted.data)), size_(converted.size) {}

WasmBinary::WasmBinary(WasmBinary &&other) noexcept : owned_(other.owned_), data_(other.data_), size_(other.size_) {
  other.owned_ = {0, nullptr};
}

WasmBinary::~WasmBinary() {
  if (owned_.data != nullptr) wasm_byte_vec_delete(&owned_);
}

Result<WasmBinary> module_binary(const std::vector<char> &file, const std::string &path) {
  static const char kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
  if (file.size() >= 4 && std::memcmp(file.data(), kMagic, 4) == 0) return WasmBinary(file);
  if (!check_utf8(std::string_view(file.data(), file.size())).valid)
    return make_error("failed to parse `" + path + "`: input bytes aren't valid utf-8");
  wasm_byte_vec_t binary{0, nullptr};
  ErrorPtr error(wasmtime_wat2wasm(file.data(), file.size(), &binary));
  if (error) return make_error(name_the_file(error_short(error.get()), path));
  return WasmBinary(binary);
}

namespace {

Result<ModulePtr> compile_on(wasm_engine_t *engine, const WasmBinary &binary, bool parallel) {
  wasmtime_module_t *module = nullptr;
  ErrorPtr error(parallel ? corvane_module_compile(engine, binary.data(), binary.size(), 0, &module)
                          : wasmtime_module_new(engine, binary.data(), binary.size(), &module));
  if (error) return make_error(error_short(error.get()));
  return ModulePtr(module);
}

// An engine keeps the compiler's per-thread working memory (several MB per
// thread for a large module) as long as it lives, and the compile threads'
// allocator arenas keep much of what they freed: a large module is compiled
// on an engine of its own, read into the engine that runs it from its
// serialized form (as a warm start would) and the arenas trimmed, so that
// the process (and the children Apache forks from it) holds no more than
// after a warm start. Fails where the engine refuses the code (a pool whose
// slots it does not fit), with the engine's message.
Result<ModulePtr> compiled_apart(wasm_engine_t *engine, const wasmtime_module_t *module) {
  wasm_byte_vec_t code{0, nullptr};
  ErrorPtr error(wasmtime_module_serialize(const_cast<wasmtime_module_t *>(module), &code));
  if (error) return make_error(error_short(error.get()));
  wasmtime_module_t *copy = nullptr;
  error.reset(wasmtime_module_deserialize(engine, reinterpret_cast<const uint8_t *>(code.data), code.size, &copy));
  wasm_byte_vec_delete(&code);
  if (error) return make_error(error_short(error.get()));
  return ModulePtr(copy);
}

Result<ModulePtr> compile_in_parallel(wasm_engine_t *engine, const WasmBinary &binary) {
  CompileArenas arenas;
  const std::optional<CodeSettings> settings = code_settings_of(engine);
  if (!settings) return compile_on(engine, binary, true);
  return [&]() -> Result<ModulePtr> {
    EnginePtr compiler = create_engine({.interruptible = settings->interruptible,
                                        .parallel = true,
                                        .memory_reservation = settings->memory_reservation});
    Result<ModulePtr> compiled = compile_on(compiler.get(), binary, true);
    arenas.threads_ended();
    if (!compiled) return compiled;
    return compiled_apart(engine, compiled.value().get());
  }();
}

}  // namespace

Result<ModulePtr> compile_binary(wasm_engine_t *engine, const WasmBinary &binary, bool parallel) {
  if (!parallel) return compile_on(engine, binary, false);
  Result<ModulePtr> module = compile_in_parallel(engine, binary);
  release_own_code_pages();
  return module;
}

Result<ModulePtr> compile_module_bytes(wasm_engine_t *engine, const std::vector<char> &file, const std::string &path) {
  Result<WasmBinary> binary = module_binary(file, path);
  if (!binary) return std::move(binary).take_error();
  return compile_binary(engine, binary.value(), compiles_in_parallel(file.size()));
}

namespace {

Result<ModulePtr> compile_or_deserialize(wasm_engine_t *engine, const std::vector<char> &file, const std::string &path,
                                         const SerializedCode &code) {
  if (!code.file.empty()) return deserialize_module_file(engine, code.file);
  if (!code.bytes.empty()) return deserialize_module(engine, code.bytes.data(), code.bytes.size());
  return compile_module_bytes(engine, file, path);
}

Result<RunnableModulePtr> compile_on_engine(const std::vector<char> &file, const std::string &path, uint64_t max_memory,
                                            const SerializedCode &code) {
  bool parallel = compiles_in_parallel(file.size());
  const uint64_t reservation = memory_reservation_for(max_memory);
  if (PoolTicket pool = PoolTicket::take(reservation); pool.held()) {
    EnginePtr engine = create_engine({.pooled = true, .parallel = parallel, .memory_reservation = reservation});
    Result<ModulePtr> module = compile_or_deserialize(engine.get(), file, path, code);
    if (module) return runnable(std::move(pool), reservation, std::move(engine), std::move(module).value());
    // Refused by the pool or invalid: the engine that allocates on demand decides.
  }
  EnginePtr engine = create_engine({.parallel = parallel, .memory_reservation = reservation});
  Result<ModulePtr> module = compile_or_deserialize(engine.get(), file, path, code);
  if (!module) return std::move(module).take_error();
  return runnable(PoolTicket(), reservation, std::move(engine), std::move(module).value());
}

}  // namespace

Result<RunnableModulePtr> compile_module(const std::vector<char> &file, const std::string &path, uint64_t max_memory,
                                         const SerializedCode &code) {
  Result<RunnableModulePtr> module = compile_on_engine(file, path, max_memory, code);
  // What a large module's compile and its serialized copy left free.
  if (compiles_in_parallel(file.size())) malloc_trim(0);
  return module;
}

Result<EngineBytes> serialize_module(const wasmtime_module_t *module) {
  wasm_byte_vec_t bytes{0, nullptr};
  ErrorPtr error(wasmtime_module_serialize(const_cast<wasmtime_module_t *>(module), &bytes));
  if (error) return make_error(error_short(error.get()));
  return EngineBytes(bytes);
}

Result<ModulePtr> deserialize_module(wasm_engine_t *engine, const unsigned char *bytes, std::size_t size) {
  wasmtime_module_t *module = nullptr;
  ErrorPtr error(wasmtime_module_deserialize(engine, bytes, size, &module));
  if (error) return make_error(error_short(error.get()));
  return ModulePtr(module);
}

Result<ModulePtr> deserialize_module_file(wasm_engine_t *engine, const std::string &file) {
  wasmtime_module_t *module = nullptr;
  ErrorPtr error(wasmtime_module_deserialize_file(engine, file.c_str(), &module));
  if (error) return make_error(error_short(error.get()));
  return ModulePtr(module);
}

std::string compiled_code_settings(uint64_t memory_reservation) {
  // engine_config() leaves code generation at the engine's defaults but for
  // the memory reservation; the engine itself refuses code made with other
  // tunables.
  std::string settings = "wasmtime " WASMTIME_VERSION "; cranelift, defaults";
  if (memory_reservation != 0)
    settings += "; memory reservation " + std::to_string(memory_reservation) + ", guard " +
                std::to_string(kSmallGuard) + ", fixed";
  return settings;
}

InstanceSource::Lease InstanceSource::acquire() const {
  if (!primary_->pool.held()) return Lease(*primary_, nullptr);
  if (slots_in_use_.fetch_add(1, std::memory_order_acquire) < kPoolSlots) return Lease(*primary_, &slots_in_use_);
  slots_in_use_.fetch_sub(1, std::memory_order_release);
  return Lease(overflow(), nullptr);
}

const RunnableModule &InstanceSource::overflow() const {
  std::call_once(overflow_once_, [&] { overflow_ = on_demand_copy(*primary_); });
  return overflow_ ? *overflow_ : *primary_;
}

namespace {

void prepare_trapping(wasm_engine_t *engine, const wasmtime_module_t *module, PreparedModule &prepared) {
  prepared.trapping_linker.reset(wasmtime_linker_new(engine));
  wasmtime_linker_t *linker = prepared.trapping_linker.get();
  if (!wasi::define_preview1(linker) || !wasi::define_preview0(linker)) return;  // as the first linker
  ErrorPtr error(wasmtime_linker_define_unknown_imports_as_traps(linker, module));
  wasmtime_instance_pre_t *pre = nullptr;
  if (!error) error.reset(wasmtime_linker_instantiate_pre(linker, module, &pre));
  if (error) {
    prepared.trapping_error = error_short(error.get());
    return;
  }
  prepared.trapping_instance_pre.reset(pre);
}

}  // namespace

PreparedModule prepare_module(wasm_engine_t *engine, const wasmtime_module_t *module) {
  PreparedModule prepared;
  prepared.linker.reset(wasmtime_linker_new(engine));
  Result<void> defined = wasi::define_preview1(prepared.linker.get());
  if (defined) defined = wasi::define_preview0(prepared.linker.get());
  if (!defined) {
    prepared.linker_error = defined.error();
    return prepared;
  }
  wasmtime_instance_pre_t *pre = nullptr;
  ErrorPtr error(wasmtime_linker_instantiate_pre(prepared.linker.get(), module, &pre));
  if (error) {
    prepared.instantiate_error = error_short(error.get());
    prepare_trapping(engine, module, prepared);
    prepared.start_error = start_error_of(module);
    return prepared;
  }
  prepared.instance_pre.reset(pre);
  prepared.start_error = start_error_of(module);
  return prepared;
}

StorePtr new_store(wasm_engine_t *engine, void *data) {
  return StorePtr(wasmtime_store_new(engine, data, nullptr));
}

namespace {

// An exported function of the instance and its numbers of parameters and
// results; false when there is no such function.
bool export_func(wasmtime_context_t *context, wasmtime_instance_t &instance, std::string_view name,
                 wasmtime_func_t &func, std::size_t &params, std::vector<wasm_valkind_t> &results) {
  wasmtime_extern_t item;
  if (!wasmtime_instance_export_get(context, &instance, name.data(), name.size(), &item) ||
      item.kind != WASMTIME_EXTERN_FUNC)
    return false;
  func = item.of.func;
  wasm_functype_t *type = wasmtime_func_type(context, &func);
  params = wasm_functype_params(type)->size;
  const wasm_valtype_vec_t *kinds = wasm_functype_results(type);
  results.clear();
  for (std::size_t i = 0; i < kinds->size; ++i) results.push_back(wasm_valtype_kind(kinds->data[i]));
  wasm_functype_delete(type);
  return true;
}

StartFailure call_failure(wasmtime_error_t *raw_error, wasm_trap_t *raw_trap) {
  ErrorPtr error(raw_error);
  TrapPtr trap(raw_trap);
  if (error) return error_detailed(error.get());
  if (trap) return trap_detailed(trap.get());
  return std::nullopt;
}

// `_initialize` when the module exports it, then the named function, of
// type () -> () or () -> i32.
Result<StartFailure> call_entry(wasmtime_context_t *context, wasmtime_instance_t &instance, std::string_view name,
                                EntryCall &call) {
  auto typed_error = [](std::string_view function, const std::string &why) {
    return make_error("ERROR! Can't get typed function '" + std::string(function) + "' from instance! " + why);
  };
  wasmtime_func_t func;
  std::size_t params;
  std::vector<wasm_valkind_t> results;
  wasmtime_val_raw_t values[1] = {};
  wasm_trap_t *trap = nullptr;
  if (export_func(context, instance, "_initialize", func, params, results)) {
    call.function = "_initialize";
    if (params != 0 || !results.empty())
      return typed_error(call.function, "type mismatch: `_initialize` has " + std::to_string(params) +
                                            " parameter(s) and " + std::to_string(results.size()) +
                                            " result(s), expected none");
    wasmtime_error_t *error = wasmtime_func_call_unchecked(context, &func, values, 1, &trap);
    if (StartFailure failed = call_failure(error, trap)) return failed;
  }
  call.function = std::string(name);
  if (!export_func(context, instance, name, func, params, results))
    return typed_error(name, "failed to find function export `" + call.function + "`");
  const bool status_result = results.size() == 1 && results[0] == WASM_I32;
  if (params != 0 || !(results.empty() || status_result))
    return typed_error(name, "type mismatch: `" + call.function + "` has " + std::to_string(params) +
                                 " parameter(s) and " + std::to_string(results.size()) +
                                 " result(s), expected none, or one i32 result");
  wasmtime_error_t *error = wasmtime_func_call_unchecked(context, &func, values, 1, &trap);
  StartFailure failed = call_failure(error, trap);
  if (!failed && status_result) call.result = values[0].i32;
  return failed;
}

}  // namespace

Result<StartFailure> instantiate_and_start(const PreparedModule &prepared, wasmtime_context_t *context,
                                           const EntryChoice &entry, EntryCall *call) {
  if (!prepared.linker_error.empty())
    return make_error("ERROR! Can't add WASI extensions to the engine's linker! " + prepared.linker_error);
  const wasmtime_instance_pre_t *pre = prepared.instance_pre.get();
  if (pre == nullptr && entry.trap_unknown_imports) {
    if (!prepared.trapping_error.empty())
      return make_error("ERROR! Can't instantiate module! " + prepared.trapping_error);
    pre = prepared.trapping_instance_pre.get();
  }
  if (pre == nullptr) return make_error("ERROR! Can't instantiate module! " + prepared.instantiate_error);

  ensure_trap_handlers();
  wasmtime_instance_t instance;
  wasm_trap_t *raw_trap = nullptr;
  ErrorPtr error(wasmtime_instance_pre_instantiate(pre, context, &instance, &raw_trap));
  TrapPtr trap(raw_trap);
  if (error) return make_error("ERROR! Can't instantiate module! " + error_short(error.get()));
  if (trap) return make_error("ERROR! Can't instantiate module! " + trap_short(trap.get()));

  // The size of the exported memory when the call failed.
  auto note_memory = [&](const Result<StartFailure> &ended) {
    if (call == nullptr || (ended && !ended.value())) return;
    wasmtime_extern_t memory;
    if (wasmtime_instance_export_get(context, &instance, "memory", 6, &memory) && memory.kind == WASMTIME_EXTERN_MEMORY)
      call->memory_bytes = wasmtime_memory_data_size(context, &memory.of.memory);
  };
  if (!entry.function.empty() && entry.function != "_start") {
    EntryCall ignored;
    Result<StartFailure> ended = call_entry(context, instance, entry.function, call != nullptr ? *call : ignored);
    note_memory(ended);
    return ended;
  }
  if (!prepared.start_error.empty())
    return make_error("ERROR! Can't get typed function '_start' from instance! " + prepared.start_error);
  wasmtime_extern_t start;
  if (!wasmtime_instance_export_get(context, &instance, "_start", 6, &start) || start.kind != WASMTIME_EXTERN_FUNC)
    return make_error("ERROR! Can't get typed function '_start' from instance! failed to find function export `_start`");

  wasmtime_val_raw_t no_values[1];
  error.reset(wasmtime_func_call_unchecked(context, &start.of.func, no_values, 0, &raw_trap));
  trap.reset(raw_trap);
  if (error || trap) note_memory(StartFailure(std::string()));
  if (error) return StartFailure(error_detailed(error.get()));
  if (trap) return StartFailure(trap_detailed(trap.get()));
  return StartFailure();
}

}  // namespace corvane
