// The engine's own floor under a run: a module whose `_start` does nothing,
// instantiated through its InstancePre into a fresh store with no WASI, on an
// engine made the way the library makes its own. BM_RunHello minus this is
// what the library adds to a run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "instructions.h"
#include "wasm_engine.h"

using namespace corvane;

namespace {

struct Floor {
  EnginePtr engine;
  ModulePtr module;
  LinkerPtr linker;
  InstancePrePtr pre;
};

[[noreturn]] void fail(const char *what, wasmtime_error_t *error) {
  std::string text = error != nullptr ? error_short(error) : std::string();
  std::fprintf(stderr, "engine_floor_bench: %s: %s\n", what, text.c_str());
  std::exit(1);
}

Floor make_floor(const char *wat) {
  Floor floor;
  floor.engine = create_engine();
  wasm_byte_vec_t binary;
  if (wasmtime_error_t *e = wasmtime_wat2wasm(wat, std::strlen(wat), &binary)) fail("wat2wasm", e);
  wasmtime_module_t *module = nullptr;
  wasmtime_error_t *e = wasmtime_module_new(floor.engine.get(), reinterpret_cast<const uint8_t *>(binary.data),
                                            binary.size, &module);
  wasm_byte_vec_delete(&binary);
  if (e != nullptr) fail("compile", e);
  floor.module.reset(module);
  floor.linker.reset(wasmtime_linker_new(floor.engine.get()));
  wasmtime_instance_pre_t *pre = nullptr;
  if (wasmtime_error_t *e2 = wasmtime_linker_instantiate_pre(floor.linker.get(), module, &pre))
    fail("instantiate_pre", e2);
  floor.pre.reset(pre);
  return floor;
}

void run_floor(benchmark::State &state, const Floor &floor) {
  corvane_bench::CountInstructions count(state);
  for (auto _ : state) {
    StorePtr store(wasmtime_store_new(floor.engine.get(), nullptr, nullptr));
    wasmtime_context_t *context = wasmtime_store_context(store.get());
    wasmtime_instance_t instance;
    wasm_trap_t *trap = nullptr;
    if (wasmtime_error_t *e = wasmtime_instance_pre_instantiate(floor.pre.get(), context, &instance, &trap))
      fail("instantiate", e);
    wasmtime_extern_t start;
    if (!wasmtime_instance_export_get(context, &instance, "_start", 6, &start)) fail("no _start", nullptr);
    wasmtime_val_raw_t no_values[1];
    if (wasmtime_error_t *e = wasmtime_func_call_unchecked(context, &start.of.func, no_values, 0, &trap))
      fail("call", e);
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
