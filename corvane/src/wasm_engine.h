// The engine work: engines, compiling module files, preparing modules for
// runs and running one instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "module.h"
#include "result.h"

namespace corvane {

struct WasmExecutionCtx;

// An engine with default settings; ends the process if none can be made.
EnginePtr create_engine();

// Reads a binary or text-format module file and compiles it; the error is the
// engine's top-level message.
Result<ModulePtr> compile_module_file(wasm_engine_t *engine, const std::string &path);
Result<std::vector<char>> read_module_file(const std::string &path);
// Compiles a module file's bytes (binary or text format) on the machine's
// cores; no thread is left when it returns. `path` names the file in errors.
Result<ModulePtr> compile_module_bytes(wasm_engine_t *engine, const std::vector<char> &bytes, const std::string &path);

// The engine's own form of compiled code, and back. Deserializing refuses
// code from another engine version or settings, but trusts the code itself.
Result<std::vector<unsigned char>> serialize_module(const wasmtime_module_t *module);
Result<ModulePtr> deserialize_module(wasm_engine_t *engine, const unsigned char *bytes, std::size_t size);
// The engine's version and the settings of create_engine() that compiled code
// depends on.
std::string compiled_code_settings();

PreparedModule prepare_module(wasm_engine_t *engine, const wasmtime_module_t *module);

// Instantiates the context's module afresh and calls `_start`. A guest that
// calls proc_exit has its status stored in *exit_status (when given); status 0
// counts as a normal return.
Result<void> run_module_instance(WasmExecutionCtx &ctx, std::optional<int32_t> *exit_status = nullptr);

}  // namespace corvane
