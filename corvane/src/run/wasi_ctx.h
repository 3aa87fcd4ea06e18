// Builds the WASI context of one run from an execution context.
#pragma once

#include "registry/execution_ctx.h"
#include "base/result.h"
#include "wasi/wasi.h"

namespace corvane {

// The context lends its arguments (argument 0 the program name, when there
// is one) and environment to the WASI context, which must not outlive it.
Result<wasi::WasiCtxPtr> build_wasi_ctx(const WasmExecutionCtx &ctx);

}  // namespace corvane
