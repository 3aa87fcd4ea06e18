// What bounding a run costs: the same run of one guest on an engine without
// epoch checks and no limits (before), on an engine with them, a time limit
// armed, the memory limiter and the output bound (after), and with the epoch
// checks alone (the compiled code's part of the cost).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run/execution_run.h"
#include "bounds/run_deadline.h"
#include "engine/trap_signals.h"
#include "wasi/wasi.h"
#include "run/wasi_ctx.h"
#include "engine/wasm_engine.h"

using namespace corvane;

namespace {

struct Guest {
  EnginePtr engine;
  ModulePtr module;
  PreparedModule prepared;
};

Guest &guest(const std::string &name, bool bounded) {
  static Guest guests[2][2];
  const bool sha = name == "sha256";
  Guest &g = guests[sha][bounded];
  if (!g.engine) {
    g.engine = create_engine({.pooled = true, .interruptible = bounded});
    std::ifstream in(CORVANE_BENCH_GUEST_DIR "/" + name + ".wasm", std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<WasmBinary> binary = module_binary(file, name);
    if (!binary) std::abort();
    Result<ModulePtr> module = compile_binary(g.engine.get(), binary.value(), false);
    if (!module) std::abort();
    g.module = std::move(module).value();
    g.prepared = prepare_module(g.engine.get(), g.module.get());
  }
  return g;
}

enum Variant { kBefore, kAfter, kEpochChecksOnly };

// One run as run_module_instance makes it, on the given guest.
bool run_once(Guest &g, const WasmExecutionCtx &ctx, Variant variant) {
  Result<wasi::WasiCtxPtr> built = build_wasi_ctx(ctx);
  if (!built) return false;
  wasi::WasiCtxPtr wasi_ctx = std::move(built).value();
  ctx.stdout_buf->bytes.clear();
  StorePtr store = new_store(g.engine.get(), wasi_ctx.get());
  wasmtime_context_t *context = wasmtime_store_context(store.get());
  RunDeadline deadline;
  if (variant == kEpochChecksOnly && !deadline.arm(g.engine.get(), context, 0)) return false;
  if (variant == kAfter) {
    ctx.stdout_buf->limit = kDefaultMaxOutput;
    limit_store_memory(store.get(), RunLimits{});
    if (!deadline.arm(g.engine.get(), context, 60000)) return false;
    wasi::set_run_bounds(*wasi_ctx, deadline.deadline_ns(), ctx.stdout_buf);
  }
  Result<StartFailure> started = instantiate_and_start(g.prepared, context);
  return started && !started.value();
}

void BM_BoundedRun(benchmark::State &state, const std::string &name) {
  const auto variant = static_cast<Variant>(state.range(0));
  Guest &g = guest(name, variant != kBefore);
  WasmConfig config;
  config.config_id = "bench";
  config.module_id = "guest";  // the program name
  ExecutionCtxPtr ctx = make_execution_ctx(config, "BENCH000");
  for (auto _ : state) {
    if (!run_once(g, *ctx, variant)) state.SkipWithError("run failed");
  }
  static const char *const kLabels[] = {"before", "after", "epoch checks only"};
  state.SetLabel(kLabels[variant]);
}
BENCHMARK_CAPTURE(BM_BoundedRun, hello, std::string("hello"))->DenseRange(0, 2)->UseRealTime();
BENCHMARK_CAPTURE(BM_BoundedRun, sha256, std::string("sha256"))
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The bounds' part of a run's set-up alone: a store, and with bounds its
// memory limiter and an armed time limit (the ticker already running).
void BM_BoundsSetUp(benchmark::State &state) {
  const bool bounded = state.range(0) != 0;
  Guest &g = guest("hello", true);
  WasmConfig config;
  ExecutionCtxPtr ctx = make_execution_ctx(config, "BENCH001");
  wasi::WasiCtxPtr wasi_ctx = build_wasi_ctx(*ctx).value();
  for (auto _ : state) {
    StorePtr store = new_store(g.engine.get(), wasi_ctx.get());
    RunDeadline deadline;
    if (bounded) {
      limit_store_memory(store.get(), RunLimits{});
      if (!deadline.arm(g.engine.get(), wasmtime_store_context(store.get()), 60000)) state.SkipWithError("arm");
      wasi::set_run_bounds(*wasi_ctx, deadline.deadline_ns(), ctx->stdout_buf);
    }
  }
  state.SetLabel(bounded ? "after" : "before");
}
BENCHMARK(BM_BoundsSetUp)->Arg(0)->Arg(1)->ThreadRange(1, 4)->UseRealTime();

// The trap handlers' check made before every run: a clock read until a
// recheck is due.
void BM_TrapHandlerCheck(benchmark::State &state) {
  guest("hello", true);
  for (auto _ : state) ensure_trap_handlers();
}
BENCHMARK(BM_TrapHandlerCheck);

}  // namespace

BENCHMARK_MAIN();
