// Owning handles over the engine's C API objects, and its error texts.
#pragma once

#include <wasmtime.h>

#include <memory>
#include <string>

namespace corvane {

template <typename T, void (*Delete)(T *)>
struct CDeleter {
  void operator()(T *p) const {
    if (p != nullptr) Delete(p);
  }
};

using EnginePtr = std::unique_ptr<wasm_engine_t, CDeleter<wasm_engine_t, wasm_engine_delete>>;
using ModulePtr = std::unique_ptr<wasmtime_module_t, CDeleter<wasmtime_module_t, wasmtime_module_delete>>;
using LinkerPtr = std::unique_ptr<wasmtime_linker_t, CDeleter<wasmtime_linker_t, wasmtime_linker_delete>>;
using InstancePrePtr =
    std::unique_ptr<wasmtime_instance_pre_t, CDeleter<wasmtime_instance_pre_t, wasmtime_instance_pre_delete>>;
using StorePtr = std::unique_ptr<wasmtime_store_t, CDeleter<wasmtime_store_t, wasmtime_store_delete>>;
using ErrorPtr = std::unique_ptr<wasmtime_error_t, CDeleter<wasmtime_error_t, wasmtime_error_delete>>;
using TrapPtr = std::unique_ptr<wasm_trap_t, CDeleter<wasm_trap_t, wasm_trap_delete>>;

// The detailed form: the message followed by its chain of causes (and, for a
// trap, the guest backtrace). The short form is the message alone.
std::string error_detailed(const wasmtime_error_t *error);
std::string error_short(const wasmtime_error_t *error);
std::string trap_detailed(const wasm_trap_t *trap);
std::string trap_short(const wasm_trap_t *trap);

}  // namespace corvane
