#include "run/execution_run.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "engine/wasm_engine.h"
#include "registry/lent_blocks.h"
#include "registry/module.h"
#include "run/run_deadline.h"
#include "run/wasi_ctx.h"

namespace corvane {

RunOutput::~RunOutput() { give_up_output(data_); }

Result<void> run_module_instance(WasmExecutionCtx &ctx, RunReport *report) {
  // The buffer may grow in this run.
  ctx.take_back_output();
  // The reference keeps the module and its engine alive for the run, also
  // when the path is loaded afresh meanwhile.
  ModuleEntryRef entry = find_module(ctx.module_id);
  if (!entry) {
    if (report != nullptr) report->cause = RunCause::kOther;
    return make_error("ERROR! Wasm Module '" + ctx.module_id + "' referred by execution context '" + ctx.id +
                      "' not found!");
  }

  InstanceSource::Lease lease = entry->instances.acquire();
  if (report != nullptr) {
    report->on_demand = lease.on_demand();
    report->stdin_bytes = ctx.stdin ? ctx.stdin->size() : 0;
  }
  const RunnableModule &runnable = lease.module();
  Result<wasi::WasiCtxPtr> built = build_wasi_ctx(ctx, entry->program_name);
  if (!built) {
    if (report != nullptr) report->cause = RunCause::kOther;
    return make_error("ERROR! Couldn't build WASI Context for '" + ctx.config_id + "'! " + built.error());
  }
  wasi::WasiCtxPtr wasi_ctx = std::move(built).value();
  return run_module(runnable, *wasi_ctx, ctx.limits, ctx.stdout_buf, report, ctx.entry);
}

namespace {

// A refused grow leaves the memory below its bound by less than the request,
// which the engine does not report: a failed run whose memory holds seven
// eighths of its bound or more is taken as one that reached it.
bool near_limit(uint64_t memory_bytes, uint64_t max_memory) { return memory_bytes >= max_memory - max_memory / 8; }

}  // namespace

Result<void> run_module(const RunnableModule &runnable, wasi::WasiCtx &wasi_ctx, const RunLimits &limits,
                        const StdoutBuf &stdout_buf, RunReport *report, const RunEntry &entry) {
  RunReport scratch;
  RunReport &rep = report != nullptr ? *report : scratch;
  const uint64_t max_memory = limits.max_memory != 0 ? limits.max_memory : kDefaultMaxMemory;
  uint64_t max_output = limits.max_output;
  if (max_output == 0) {
    std::lock_guard<std::mutex> guard(stdout_buf->lock);
    max_output = stdout_buf->handler.function ? UINT64_MAX : kDefaultMaxOutput;
  }
  stdout_buf->start_run(max_output);
  auto fail = [&](RunCause cause, std::string message) {
    rep.cause = cause;
    return make_error(std::move(message));
  };

  // The store goes first, then the WASI context it points to.
  StorePtr store = new_store(runnable.engine.get(), &wasi_ctx);
  limit_store_memory(store.get(), max_memory);
  wasmtime_context_t *context = wasmtime_store_context(store.get());
  RunDeadline deadline;
  if (Result<void> armed = deadline.arm(runnable.engine.get(), context, limits.timeout_ms); !armed)
    return fail(RunCause::kOther, "ERROR! Can't instantiate module! " + armed.error());
  wasi::set_run_bounds(wasi_ctx, deadline.deadline_ns(), stdout_buf);

  EntryCall call;
  Result<StartFailure> started =
      instantiate_and_start(runnable.prepared, context, {entry.function, entry.trap_unknown_imports}, &call);
  const bool timed_out = (!started || started.value()) && deadline.passed();
  rep.timed_out = timed_out;
  {
    std::lock_guard<std::mutex> guard(stdout_buf->lock);
    rep.stdout_bytes = stdout_buf->written;
  }
  auto time_limit = [&] { return "Time limit of " + std::to_string(limits.timeout_ms) + " ms reached"; };
  if (!started) {
    if (timed_out) return fail(RunCause::kTimeLimit, "ERROR! Can't instantiate module! " + time_limit());
    const bool memory = started.error().find("exceeds memory limits") != std::string::npos;
    rep.cause = memory ? RunCause::kMemoryLimit : RunCause::kOther;
    return std::move(started).take_error();
  }
  const std::string failed = "ERROR! Invocation of function '" + call.function + "' failed! ";
  if (stdout_buf->receiver_gone) return fail(RunCause::kOther, failed + "The receiver of standard output went away");
  if (stdout_buf->exceeded)
    return fail(RunCause::kOutputLimit, failed + "Standard output exceeded its limit of " + std::to_string(max_output) +
                                            " bytes");
  if (timed_out) return fail(RunCause::kTimeLimit, failed + time_limit());

  std::optional<int32_t> status = wasi::exit_status(wasi_ctx);
  const bool exited = status.has_value();
  if (!status) status = call.result;
  rep.exit_status = status;
  if (status && *status == 0) return success();
  const bool at_memory_limit = near_limit(call.memory_bytes, max_memory);
  std::string memory_note;
  if (at_memory_limit)
    memory_note = " (its memory of " + std::to_string(call.memory_bytes) + " bytes was at its limit of " +
                  std::to_string(max_memory) + " bytes)";
  if (started.value() && !exited)
    return fail(at_memory_limit ? RunCause::kMemoryLimit : RunCause::kTrap,
                failed + "Wasm Trap returned! " + *started.value() + memory_note);
  if (status)
    return fail(at_memory_limit ? RunCause::kMemoryLimit : RunCause::kExitStatus,
                failed + (exited ? "The module ended with exit status " : "Exited with i32 exit status ") +
                    std::to_string(*status) + memory_note);
  return success();
}

Result<RunOutput> run_execution_ctx(std::string_view id, RunReport *report) {
  const auto started = std::chrono::steady_clock::now();
  Result<ExecutionCtxPtr> removed = remove_execution_ctx(id);
  if (!removed) {
    if (report != nullptr) report->cause = RunCause::kOther;
    return make_error("Can't run Wasm execution context '" + std::string(id) + "'! " + removed.error());
  }
  ExecutionCtxPtr ctx = std::move(removed).value();

  Result<void> ran = run_module_instance(*ctx, report);
  if (report != nullptr)
    report->duration_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
  if (!ran) return std::move(ran).take_error();

  // The context keeps its bytes: the caller gets them lent, or a block of
  // its own when there are none.
  std::size_t size;
  char *block;
  {
    std::lock_guard<std::mutex> guard(ctx->stdout_buf->lock);
    size = ctx->stdout_buf->bytes.size();
    if (size == 0) {
      block = static_cast<char *>(std::malloc(1));
      if (block == nullptr) throw std::bad_alloc();
      block[0] = '\0';
    } else {
      block = ctx->stdout_buf->bytes.with_nul();
      lend_block(block);
      ctx->output_lent = true;
    }
  }
  RunOutput output(block, size);

  Result<std::string> inserted = insert_execution_ctx(std::move(ctx));
  if (!inserted)
    return make_error("Can't insert back Wasm execution context '" + std::string(id) + "' after execution! " +
                      inserted.error());
  return output;
}

}  // namespace corvane
