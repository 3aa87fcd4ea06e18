// The engine work: engines, compiling module files, preparing modules for
// runs and running one instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_handles.h"
#include "module.h"
#include "result.h"
#include "wasi/wasi.h"

namespace corvane {

struct WasmExecutionCtx;

// An engine with default settings; ends the process if none can be made.
EnginePtr create_engine();

// Compiles a module in the binary or the text format; the error is the
// engine's top-level message, naming the module by `name`.
Result<ModulePtr> compile_module(wasm_engine_t *engine, std::string_view code, const std::string &name);

// Reads a binary or text-format module file and compiles it.
Result<ModulePtr> compile_module_file(wasm_engine_t *engine, const std::string &path);

PreparedModule prepare_module(wasm_engine_t *engine, const wasmtime_module_t *module);

// Instantiates a prepared module in a fresh store whose data is the WASI
// context, and calls `_start`. A proc_exit(0) counts as a normal return.
Result<void> run_start(wasm_engine_t *engine, const PreparedModule &prepared, wasi::WasiCtx &wasi_ctx);

// Instantiates the context's module afresh and calls `_start`. A guest that
// calls proc_exit has its status stored in *exit_status (when given); status 0
// counts as a normal return.
Result<void> run_module_instance(WasmExecutionCtx &ctx, std::optional<int32_t> *exit_status = nullptr);

}  // namespace corvane
