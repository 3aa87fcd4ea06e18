/*
 * Carries a run from a context's id to its output. run_execution_ctx takes the context out of its
 * registry, run_module_instance finds the module and builds the WASI context, and run_module calls
 * the guest within its bounds. The guest's output collects in the context's shared buffer, which
 * is lent to the caller at the end. A failed run returns early, so its context is not put back.
 */
#include "run/execution_run.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "engine/wasm_engine.h"
#include "registry/lent_blocks.h"
#include "registry/module.h"
#include "bounds/run_bounds.h"
#include "run/wasi_ctx.h"

namespace corvane {

// The block may be lent by a context's buffer, so it goes through give_up_output rather than
// straight to free. After a move or release() `data_` is null.
RunOutput::~RunOutput() { give_up_output(data_); }

Result<void> run_module_instance(WasmExecutionCtx &ctx, RunReport *report) {
  // The buffer may grow in this run.
  ctx.take_back_output();
  // The reference keeps the module and its engine alive for the run, also
  // when the path is loaded afresh meanwhile.
  const ContextTemplate &from = *ctx.from;
  ModuleEntryRef entry = find_module(from.module_id);
  if (!entry) {
    if (report != nullptr) report->cause = RunCause::kOther;
    return make_error("ERROR! Wasm Module '" + from.module_id + "' referred by execution context '" + ctx.id +
                      "' not found!");
  }

  // Declared after `entry`, so the lease ends before the reference to the module is dropped;
  // `runnable` needs both.
  InstanceSource::Lease lease = entry->instances.acquire();
  if (report != nullptr) {
    report->on_demand = lease.on_demand();
    report->stdin_bytes = ctx.stdin ? ctx.stdin->size() : 0;
  }
  const RunnableModule &runnable = lease.module();
  Result<wasi::WasiCtxPtr> built = build_wasi_ctx(ctx);
  if (!built) {
    if (report != nullptr) report->cause = RunCause::kOther;
    return make_error("ERROR! Couldn't build WASI Context for '" + from.config_id + "'! " + built.error());
  }
  wasi::WasiCtxPtr wasi_ctx = std::move(built).value();
  return run_module(runnable, *wasi_ctx, ctx.limits, ctx.stdout_buf, report, from.entry);
}

Result<void> run_module(const RunnableModule &runnable, wasi::WasiCtx &wasi_ctx, const RunLimits &limits,
                        const StdoutBuf &stdout_buf, RunReport *report, const RunEntry &entry) {
  // Stands in when the caller wants no report, so the code below can write to `rep` unchecked.
  RunReport scratch;
  RunReport &rep = report != nullptr ? *report : scratch;
  // The store goes first, then the WASI context it points to.
  StorePtr store = new_store(runnable.engine.get(), &wasi_ctx);
  RunBounds bounds;
  // The bounds must be armed before instantiation, since a module's start function already runs
  // guest code there.
  if (Result<void> armed = bounds.arm(runnable.engine.get(), store.get(), wasi_ctx, limits, stdout_buf); !armed) {
    rep.cause = RunCause::kOther;
    return make_error("ERROR! Can't instantiate module! " + armed.error());
  }

  EntryCall call;
  Result<StartFailure> started = instantiate_and_start(runnable.prepared, wasmtime_store_context(store.get()),
                                                       {entry.function, entry.trap_unknown_imports}, &call);
  {
    // The buffer is shared with the guest's output pipe, hence the lock.
    std::lock_guard<std::mutex> guard(stdout_buf->lock);
    rep.stdout_bytes = stdout_buf->written;
  }
  RunStop stop;
  // finish() weighs the start result against the bounds and fills `stop`, which is copied to the
  // report on success and failure alike.
  Result<void> ran = bounds.finish(std::move(started), call, wasi_ctx, stop);
  rep.cause = stop.cause;
  rep.timed_out = stop.timed_out;
  rep.exit_status = stop.exit_status;
  return ran;
}

Result<RunOutput> run_execution_ctx(std::string_view id, RunReport *report) {
  const auto started = std::chrono::steady_clock::now();
  // Out of the registry, the context belongs to this call alone until it is inserted again.
  Result<ExecutionCtxPtr> removed = remove_execution_ctx(id);
  if (!removed) {
    if (report != nullptr) report->cause = RunCause::kOther;
    return make_error("Can't run Wasm execution context '" + std::string(id) + "'! " + removed.error());
  }
  ExecutionCtxPtr ctx = std::move(removed).value();

  Result<void> ran = run_module_instance(*ctx, report);
  // Set before the result is looked at, so a failed run has its duration too.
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
      // Empty output still has to be a block with its NUL, so one byte is allocated.
      block = static_cast<char *>(std::malloc(1));
      if (block == nullptr) throw std::bad_alloc();
      block[0] = '\0';
    } else {
      block = ctx->stdout_buf->bytes.with_nul();
      // The loan is recorded before the context goes back, because from then on another run may
      // take it and grow the buffer.
      lend_block(block);
      ctx->output_lent = true;
    }
  }
  // Owns the block before the insertion is tried, so a failure there gives the block up.
  RunOutput output(block, size);

  Result<std::string> inserted = insert_execution_ctx(std::move(ctx));
  if (!inserted)
    return make_error("Can't insert back Wasm execution context '" + std::string(id) + "' after execution! " +
                      inserted.error());
  return output;
}

}  // namespace corvane
