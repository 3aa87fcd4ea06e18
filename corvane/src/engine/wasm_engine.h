// The engine work: engines, compiling module files, preparing modules for
// runs, and instantiating and calling one instance in a given store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_handles.h"
#include "base/result.h"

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
  // Made only when imports are not satisfied: the imports the host lacks
  // defined as functions that trap when called.
  LinkerPtr trapping_linker;
  InstancePrePtr trapping_instance_pre;
  std::string trapping_error;     // imports still not satisfied (a wrong type)
};

// Address space reserved for each linear memory of a module's instances:
// its largest memory bound rounded up to whole 64 KiB pages, or 0 (the
// engine's defaults: 4 GiB and a 32 MiB guard) for bounds of 4 GiB or more.
// An engine with a reservation keeps memories in place (they never grow past
// it), so its code checks bounds explicitly.
uint64_t memory_reservation_for(uint64_t max_memory);

// One of the process's pooled engines and the address space its pool
// reserves; released when the engine is gone.
class PoolTicket {
 public:
  PoolTicket() = default;
  PoolTicket(PoolTicket &&other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  PoolTicket &operator=(PoolTicket &&other) noexcept {
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~PoolTicket();
  // Not held when no pool for memories of this reservation can be reserved now.
  static PoolTicket take(uint64_t memory_reservation);
  bool held() const { return bytes_ != 0; }

 private:
  uint64_t bytes_ = 0;
};

// A compiled module with its engine and what its runs need. Members go in
// reverse order: the prepared and compiled module before their engine, the
// engine before its pool ticket.
struct RunnableModule {
  PoolTicket pool;
  uint64_t memory_reservation = 0;  // of its engine, see memory_reservation_for
  EnginePtr engine;
  ModulePtr module;
  PreparedModule prepared;
};
using RunnableModulePtr = std::unique_ptr<RunnableModule>;

// The module's binary form: the file's bytes, or the text format converted.
class WasmBinary {
 public:
  explicit WasmBinary(const std::vector<char> &file) : data_(reinterpret_cast<const uint8_t *>(file.data())), size_(file.size()) {}
  explicit WasmBinary(wasm_byte_vec_t converted);
  WasmBinary(WasmBinary &&other) noexcept;
  WasmBinary &operator=(WasmBinary &&) = delete;
  ~WasmBinary();
  const uint8_t *data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  wasm_byte_vec_t owned_{0, nullptr};
  const uint8_t *data_;
  std::size_t size_;
};

// The error is the engine's top-level message (the parser's for text).
Result<WasmBinary> module_binary(const std::vector<char> &file, const std::string &path);

// Whether a module file of this size is compiled on the machine's cores (on
// threads that end with the compile) rather than on the calling thread; its
// engine must be made for that.
bool compiles_in_parallel(std::size_t file_size);

struct EngineOptions {
  bool pooled = false;  // instances from a pool, else allocated on demand
  // The code checks the epoch for time limits; the check is left out only to
  // measure what it costs.
  bool interruptible = true;
  bool parallel = false;            // compiles on the machine's cores (compiles_in_parallel)
  uint64_t memory_reservation = 0;  // of each linear memory (memory_reservation_for); 0: the engine's
};

// An engine made with these options; ends the process if none can be made.
EnginePtr create_engine(const EngineOptions &options);

// Compiles a binary module with an engine made with the same `parallel`. The
// error is the engine's message.
Result<ModulePtr> compile_binary(wasm_engine_t *engine, const WasmBinary &binary, bool parallel);

// A module file's bytes (binary or text format) compiled with an engine made
// for compiles_in_parallel(file.size()).
Result<ModulePtr> compile_module_bytes(wasm_engine_t *engine, const std::vector<char> &file, const std::string &path);

// The engine's serialized form of a module (see serialize_module): bytes in
// memory, or a file the engine maps instead of copying it (its whole content;
// bytes after the engine's own are left alone). A mapped file must not change
// while the module lives.
struct SerializedCode {
  std::span<const unsigned char> bytes;
  std::string file;
  bool empty() const { return bytes.empty() && file.empty(); }
};

// Turns a module file's bytes into a runnable module: compiled, or made from
// `code` (the engine's serialized form of it, see serialize_module) when that
// is given, on a pooled engine, or on an engine that allocates on demand when
// none is available or the module does not fit the pool's slots (more
// memories or tables, or larger tables, than a slot holds). Its linear
// memories are reserved for at most max_memory bytes each (0: 4 GiB). The
// errors are those of compiling (or deserializing).
Result<RunnableModulePtr> compile_module(const std::vector<char> &file, const std::string &path, uint64_t max_memory = 0,
                                         const SerializedCode &code = {});

// Bytes the engine allocated (the serialized form of a module).
class EngineBytes {
 public:
  explicit EngineBytes(wasm_byte_vec_t bytes) : bytes_(bytes) {}
  EngineBytes(EngineBytes &&other) noexcept : bytes_(other.bytes_) { other.bytes_ = {0, nullptr}; }
  EngineBytes &operator=(EngineBytes &&) = delete;
  ~EngineBytes() {
    if (bytes_.data != nullptr) wasm_byte_vec_delete(&bytes_);
  }
  std::span<const unsigned char> bytes() const {
    return {reinterpret_cast<const unsigned char *>(bytes_.data), bytes_.size};
  }

 private:
  wasm_byte_vec_t bytes_;
};

// The engine's own form of compiled code, and back. Deserializing refuses
// code from another engine version or settings, but trusts the code itself.
Result<EngineBytes> serialize_module(const wasmtime_module_t *module);
Result<ModulePtr> deserialize_module(wasm_engine_t *engine, const unsigned char *bytes, std::size_t size);
Result<ModulePtr> deserialize_module_file(wasm_engine_t *engine, const std::string &file);
// The engine's version and what of its settings compiled code depends on.
std::string compiled_code_settings(uint64_t memory_reservation = 0);

PreparedModule prepare_module(wasm_engine_t *engine, const wasmtime_module_t *module);

// Where a module's instances come from: the pool while it has a free slot,
// otherwise a copy of the module on an engine that allocates on demand, so
// that no number of concurrent runs fails for want of slots.
class InstanceSource {
 public:
  explicit InstanceSource(RunnableModulePtr primary) : primary_(std::move(primary)) {}

  // Holds a pool slot, if it took one, until destroyed (after the store).
  class Lease {
   public:
    Lease(const RunnableModule &module, std::atomic<uint32_t> *slots) : module_(module), slots_(slots) {}
    Lease(Lease &&other) noexcept : module_(other.module_), slots_(other.slots_) { other.slots_ = nullptr; }
    Lease &operator=(Lease &&) = delete;
    ~Lease() {
      if (slots_ != nullptr) slots_->fetch_sub(1, std::memory_order_release);
    }
    const RunnableModule &module() const { return module_; }
    // The run maps its memory itself instead of taking a pool slot.
    bool on_demand() const { return !module_.pool.held(); }

   private:
    const RunnableModule &module_;
    std::atomic<uint32_t> *slots_;
  };

  Lease acquire() const;
  const RunnableModule &primary() const { return *primary_; }

 private:
  const RunnableModule &overflow() const;

  RunnableModulePtr primary_;
  mutable std::atomic<uint32_t> slots_in_use_{0};
  mutable std::once_flag overflow_once_;
  mutable RunnableModulePtr overflow_;
};

// A store of the engine whose data is `data` (the run's WASI context).
StorePtr new_store(wasm_engine_t *engine, void *data);


// How `_start` ended: nothing when it returned, otherwise the engine's
// detailed text of the error or trap it ended with.
using StartFailure = std::optional<std::string>;

// What a run calls: `_start` by default, or another export, after the
// module's `_initialize` when it has one (a reactor's initialisation).
struct EntryChoice {
  std::string_view function;          // empty: `_start`
  bool trap_unknown_imports = false;  // else such imports refuse the module
};

// The function called last, and the result of an entry that returns an i32.
struct EntryCall {
  std::string function = "_start";
  std::optional<int32_t> result;
  uint64_t memory_bytes = 0;  // when the call failed: the size of the exported "memory"
};

// Instantiates the prepared module in the store and calls its entry. The
// error is the run's message for a failure before the call.
Result<StartFailure> instantiate_and_start(const PreparedModule &prepared, wasmtime_context_t *context,
                                           const EntryChoice &entry = {}, EntryCall *call = nullptr);

}  // namespace corvane
