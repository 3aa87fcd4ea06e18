// A run's bounds at work: arming its fresh store (the memory limiter, the
// deadline, the cap of standard output) and telling why the run stopped.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <optional>

#include "base/output_buffer.h"
#include "base/result.h"
#include "bounds/run_deadline.h"
#include "bounds/run_limits.h"
#include "engine/wasm_engine.h"
#include "wasi/wasi.h"

namespace corvane {

// Why a run failed, as callers count it.
enum class RunCause { kNone, kTrap, kExitStatus, kTimeLimit, kMemoryLimit, kOutputLimit, kOther };

// How a run ended.
struct RunStop {
  RunCause cause = RunCause::kNone;
  bool timed_out = false;              // stopped at its time limit
  std::optional<int32_t> exit_status;  // set when the guest called proc_exit, or its entry returned a status
};

// Bounds each linear memory of the store's instances to the limits' memory
// bound, and each table to as many elements as fit in it.
void limit_store_memory(wasmtime_store_t *store, const RunLimits &limits);

class RunBounds {
 public:
  // Arms the fresh store of a run within `limits`, whose WASI context is
  // `wasi_ctx` and whose standard output goes to `stdout_buf` (0 bounds
  // are the defaults). Fails only when the deadline can't be armed.
  Result<void> arm(const wasm_engine_t *engine, wasmtime_store_t *store, wasi::WasiCtx &wasi_ctx,
                   const RunLimits &limits, const StdoutBuf &stdout_buf);

  // The run's result once instantiate_and_start has returned `started` and
  // filled `call`: a bound it reached, a trap, an exit status other than 0,
  // or success.
  Result<void> finish(Result<StartFailure> started, const EntryCall &call, const wasi::WasiCtx &wasi_ctx,
                      RunStop &stop) const;

 private:
  RunDeadline deadline_;
  StdoutBuf stdout_buf_;
  uint64_t timeout_ms_ = 0;
  uint64_t max_memory_ = kDefaultMaxMemory;
  uint64_t max_output_ = kDefaultMaxOutput;
};

}  // namespace corvane
