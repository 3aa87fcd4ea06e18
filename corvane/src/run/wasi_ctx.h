// Builds the WASI context of one run from an execution context.
#pragma once

#include <optional>
#include <string>

#include "registry/execution_ctx.h"
#include "base/result.h"
#include "wasi/wasi.h"

namespace corvane {

// Argument 0 is the program name, when there is one. The context lends its
// environment to the WASI context, which must not outlive it.
Result<wasi::WasiCtxPtr> build_wasi_ctx(const WasmExecutionCtx &ctx, const std::optional<std::string> &program_name);

}  // namespace corvane
