/*
 * Applies a run's memory, output and time bounds, then turns the way it ended into one cause and
 * one message. arm must come before finish, which reads the limits, output buffer and deadline
 * that arm stored. finish tests the causes in a fixed order and reports the first that holds.
 */
#include "bounds/run_bounds.h"

#include <mutex>
#include <string>
#include <utility>

namespace corvane {

namespace {

// A refused grow leaves the memory below its bound by less than the request,
// which the engine does not report: a failed run whose memory holds seven
// eighths of its bound or more is taken as one that reached it.
bool near_limit(uint64_t memory_bytes, uint64_t max_memory) { return memory_bytes >= max_memory - max_memory / 8; }

}  // namespace

void limit_store_memory(wasmtime_store_t *store, const RunLimits &limits) {
  // Table elements are pointer-sized: the same bound in bytes.
  const uint64_t max_bytes = limits.memory_bound();
  // The limiter takes signed numbers and reads a negative one as no limit given, so an unbounded
  // UINT64_MAX is capped first. A bound of 1 MiB allows 131072 table elements at 8 bytes a
  // pointer.
  const uint64_t capped = max_bytes < uint64_t{INT64_MAX} ? max_bytes : uint64_t{INT64_MAX};
  wasmtime_store_limiter(store, static_cast<int64_t>(capped), static_cast<int64_t>(capped / sizeof(void *)), -1, -1,
                         -1);
}

Result<void> RunBounds::arm(const wasm_engine_t *engine, wasmtime_store_t *store, wasi::WasiCtx &wasi_ctx,
                            const RunLimits &limits, const StdoutBuf &stdout_buf) {
  stdout_buf_ = stdout_buf;
  timeout_ms_ = limits.timeout_ms;
  max_memory_ = limits.memory_bound();
  {
    std::lock_guard<std::mutex> guard(stdout_buf->lock);
    max_output_ = limits.output_bound(stdout_buf->handler.function != nullptr);
    stdout_buf->start_run(max_output_);
  }
  limit_store_memory(store, limits);
  // Armed before the WASI context is told, because that call passes on the deadline set here.
  if (Result<void> armed = deadline_.arm(engine, wasmtime_store_context(store), timeout_ms_); !armed) return armed;
  wasi::set_run_bounds(wasi_ctx, deadline_.deadline_ns(), stdout_buf);
  return success();
}

Result<void> RunBounds::finish(Result<StartFailure> started, const EntryCall &call, const wasi::WasiCtx &wasi_ctx,
                               RunStop &stop) const {
  auto fail = [&](RunCause cause, std::string message) {
    stop.cause = cause;
    return make_error(std::move(message));
  };
  // A run that ended without a failure is not timed out, even if the deadline has passed by now.
  const bool timed_out = (!started || started.value()) && deadline_.passed();
  stop.timed_out = timed_out;
  auto time_limit = [&] { return "Time limit of " + std::to_string(timeout_ms_) + " ms reached"; };
  if (!started) {
    if (timed_out) return fail(RunCause::kTimeLimit, "ERROR! Can't instantiate module! " + time_limit());
    // The cause hangs on the wording of the engine's error; with other words it becomes kOther.
    const bool memory = started.error().find("exceeds memory limits") != std::string::npos;
    stop.cause = memory ? RunCause::kMemoryLimit : RunCause::kOther;
    return std::move(started).take_error();
  }
  auto failed = [&] { return "ERROR! Invocation of function '" + call.function + "' failed! "; };
  if (stdout_buf_->receiver_gone) return fail(RunCause::kOther, failed() + "The receiver of standard output went away");
  // Tested before the time limit: a run that broke both bounds reports its output, while
  // stop.timed_out still tells of the deadline.
  if (stdout_buf_->exceeded)
    return fail(RunCause::kOutputLimit,
                failed() + "Standard output exceeded its limit of " + std::to_string(max_output_) + " bytes");
  if (timed_out) return fail(RunCause::kTimeLimit, failed() + time_limit());

  std::optional<int32_t> status = wasi::exit_status(wasi_ctx);
  const bool exited = status.has_value();
  // An exit status set through WASI wins over the function's own result. Zero from either counts
  // as success, even when started carries a failure.
  if (!status) status = call.result;
  stop.exit_status = status;
  if (status && *status == 0) return success();
  // With a bound of 64 MiB the mark is 56 MiB: a run that fails holding 60 MiB is put down to
  // memory, not to its trap or status.
  const bool at_memory_limit = near_limit(call.memory_bytes, max_memory_);
  std::string memory_note;
  if (at_memory_limit)
    memory_note = " (its memory of " + std::to_string(call.memory_bytes) + " bytes was at its limit of " +
                  std::to_string(max_memory_) + " bytes)";
  if (started.value() && !exited)
    return fail(at_memory_limit ? RunCause::kMemoryLimit : RunCause::kTrap,
                failed() + "Wasm Trap returned! " + *started.value() + memory_note);
  if (status)
    return fail(at_memory_limit ? RunCause::kMemoryLimit : RunCause::kExitStatus,
                failed() + (exited ? "The module ended with exit status " : "Exited with i32 exit status ") +
                    std::to_string(*status) + memory_note);
  // Reached when the function returned without a failure and there is no status to judge.
  return success();
}

}  // namespace corvane
