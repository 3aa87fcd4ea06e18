// The engine work: engines, compiling module files, preparing modules for
// runs, and instantiating and calling one instance in a given store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// An engine with default settings; ends the process if none can be made.
// Its code checks the epoch for time limits; the check is left out only to
// measure what it costs.
EnginePtr create_engine(bool interruptible = true);

// Reads a binary or text-format module file and compiles it; the error is the
// engine's top-level message.
Result<ModulePtr> compile_module_file(wasm_engine_t *engine, const std::string &path);

PreparedModule prepare_module(wasm_engine_t *engine, const wasmtime_module_t *module);

// A store of the engine whose data is `data` (the run's WASI context).
StorePtr new_store(wasm_engine_t *engine, void *data);

// Bounds each linear memory of the store's instances to max_bytes, and each
// table to as many elements as fit in max_bytes.
void limit_store_memory(wasmtime_store_t *store, uint64_t max_bytes);

// How `_start` ended: nothing when it returned, otherwise the engine's
// detailed text of the error or trap it ended with.
using StartFailure = std::optional<std::string>;

// Instantiates the prepared module in the store and calls `_start`. The error
// is the run's message for a failure before the call.
Result<StartFailure> instantiate_and_start(const PreparedModule &prepared, wasmtime_context_t *context);

}  // namespace corvane
