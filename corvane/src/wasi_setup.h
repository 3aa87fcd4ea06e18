// Builds the WASI context of one run from an execution context.
#pragma once

#include "execution_ctx.h"
#include "module.h"
#include "result.h"
#include "wasi/wasi.h"

namespace corvane {

Result<wasi::WasiCtxPtr> build_wasi_ctx(const WasmExecutionCtx &ctx, const ModuleEntry &entry);

// "message (os error N)" for an errno value.
std::string os_error_text(int error);

}  // namespace corvane
