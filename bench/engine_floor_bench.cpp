// The engine's own floor under a run: a module whose `_start` does nothing,
// instantiated through its InstancePre into a fresh store with no WASI, on an
// engine made the way the library makes its own. BM_RunHello minus this is
// what the library adds to a run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "instructions.h"
#include "engine/wasm_engine.h"

using namespace corvane;

namespace {

struct Floor {
  RunnableModulePtr runnable;  // engine and module as the library makes them
  LinkerPtr linker;
  InstancePrePtr pre;
  wasm_engine_t *engine() const { return runnable->engine.get(); }
};

[[noreturn]] void fail(const char *what, const std::string &text) {
  std::fprintf(stderr, "engine_floor_bench: %s: %s\n", what, text.c_str());
  std::exit(1);
}

Floor make_floor(const char *wat) {
  Floor floor;
  Result<RunnableModulePtr> compiled = compile_module(std::vector<char>(wat, wat + std::strlen(wat)), "floor.wat");
  if (!compiled) fail("compile", compiled.error());
  floor.runnable = std::move(compiled).value();
  floor.linker.reset(wasmtime_linker_new(floor.engine()));
  wasmtime_instance_pre_t *pre = nullptr;
  ErrorPtr error(wasmtime_linker_instantiate_pre(floor.linker.get(), floor.runnable->module.get(), &pre));
  if (error) fail("instantiate_pre", error_short(error.get()));
  floor.pre.reset(pre);
  return floor;
}

void run_floor(benchmark::State &state, const Floor &floor) {
  corvane_bench::CountInstructions count(state);
  for (auto _ : state) {
    StorePtr store(wasmtime_store_new(floor.engine(), nullptr, nullptr));
    wasmtime_context_t *context = wasmtime_store_context(store.get());
    // The library's engines check the epoch: a fresh store would stop at once.
    wasmtime_context_set_epoch_deadline(context, UINT64_MAX / 2);
    wasmtime_instance_t instance;
    wasm_trap_t *trap = nullptr;
    ErrorPtr error(wasmtime_instance_pre_instantiate(floor.pre.get(), context, &instance, &trap));
    if (error || trap) fail("instantiate", error ? error_short(error.get()) : "trap");
    wasmtime_extern_t start;
    if (!wasmtime_instance_export_get(context, &instance, "_start", 6, &start)) fail("instance", "no _start");
    wasmtime_val_raw_t no_values[1];
    error.reset(wasmtime_func_call_unchecked(context, &start.of.func, no_values, 0, &trap));
    if (error || trap) fail("call", error ? error_short(error.get()) : "trap");
  }
}

// Nothing but the entry function.
void BM_EngineFloor(benchmark::State &state) {
  static const Floor floor = make_floor(R"((module (func (export "_start"))))");
  run_floor(state, floor);
}
BENCHMARK(BM_EngineFloor)->Threads(1)->Threads(4)->UseRealTime();

// With the linear memory of the hello-world guest (two pages, exported).
void BM_EngineFloorMemory(benchmark::State &state) {
  static const Floor floor = make_floor(R"((module (memory (export "memory") 2) (func (export "_start"))))");
  run_floor(state, floor);
}
BENCHMARK(BM_EngineFloorMemory)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
