// Cost of an execution context's life without a run, and of a whole run.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane.h"
#include "instructions.h"

namespace {

const char *kHello = CORVANE_BENCH_GUEST_DIR "/hello.wasm";

void setup_config(const char *id) {
  // The static initializer loads the module once per process, even when benchmark threads arrive
  // together; the configuration calls below run on each call.
  static bool done = [] {
    tessaro_module_load(kHello);
    return true;
  }();
  (void)done;
  wasm_config_create(id);
  wasm_config_module_set(id, kHello);
  wasm_config_arg_add(id, "-v");
}

void BM_ContextLifecycle(benchmark::State &state) {
  setup_config("DIR(bench-lifecycle)");
  const std::string body(512, 'x');
  // Made after the set-up so that only the loop is counted; its destructor reports the totals.
  corvane_bench::CountInstructions count(state);
  for (auto _ : state) {
    const char *id = wasm_executionctx_create_from_config("DIR(bench-lifecycle)");
    for (int i = 0; i < 20; ++i) wasm_executionctx_env_add(id, "HTTP_HEADER_NAME", "some header value");
    wasm_executionctx_stdin_set(id, body.data(), body.size());
    wasm_executionctx_deallocate(id);
    // Deallocating still needs the id's text, so the text is handed back last.
    wasm_return_const_char_ownership(id);
  }
}
BENCHMARK(BM_ContextLifecycle)->ThreadRange(1, 4)->UseRealTime();

void BM_RunHello(benchmark::State &state) {
  // Once: setting it up again would empty the configuration under the
  // threads of the next round.
  static bool configured = (setup_config("DIR(bench-run)"), true);
  (void)configured;
  corvane_bench::CountInstructions count(state);
  for (auto _ : state) {
    const char *id = wasm_executionctx_create_from_config("DIR(bench-run)");
    wasm_executionctx_stdin_set(id, nullptr, 0);
    const char *out = nullptr;
    uint32_t len = 0;
    // SkipWithError does not leave the loop body, so the clean-up below still runs; after a failed
    // run out is still null, which the release ignores.
    if (wasm_executionctx_run(id, &out, &len) != 0) state.SkipWithError("run failed");
    wasm_return_const_char_ownership(out);
    wasm_executionctx_deallocate(id);
    wasm_return_const_char_ownership(id);
  }
}
// Runs with 1, 2 and 4 threads, measured by wall-clock time.
BENCHMARK(BM_RunHello)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
