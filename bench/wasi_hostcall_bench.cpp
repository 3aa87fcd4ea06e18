// Cost of a WASI host call from a guest: one-byte fd_write calls to standard
// output, and path_open/fd_close pairs in a preopened directory. Each
// benchmark iteration is a whole run (context, store, linker, instance) whose
// guest makes kCalls calls; the "per_call" counter is the time of one call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <wasmtime.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "wasi/stdout_buf.h"
#include "wasi/wasi.h"

namespace {

namespace wasi = corvane::wasi;

wasm_engine_t *engine() {
  static wasm_engine_t *e = wasm_engine_new();
  return e;
}

void report(wasmtime_error_t *err) {
  wasm_byte_vec_t msg;
  wasmtime_error_message(err, &msg);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size), msg.data);
  wasm_byte_vec_delete(&msg);
  wasmtime_error_delete(err);
}

wasmtime_module_t *compile(const std::string &wat) {
  wasm_byte_vec_t wasm;
  if (wasmtime_error_t *err = wasmtime_wat2wasm(wat.data(), wat.size(), &wasm)) {
    report(err);
    return nullptr;
  }
  wasmtime_module_t *module = nullptr;
  wasmtime_error_t *err = wasmtime_module_new(engine(), reinterpret_cast<uint8_t *>(wasm.data), wasm.size, &module);
  wasm_byte_vec_delete(&wasm);
  if (err) report(err);
  return module;
}

// Runs _start once; false if anything failed.
bool run(wasmtime_module_t *module, wasi::WasiCtxPtr ctx) {
  if (!module) return false;
  wasmtime_store_t *store = wasmtime_store_new(engine(), ctx.get(), nullptr);
  wasmtime_context_t *context = wasmtime_store_context(store);
  wasmtime_linker_t *linker = wasmtime_linker_new(engine());
  bool ok = wasi::define_preview1(linker).ok();
  wasmtime_instance_t instance;
  wasm_trap_t *trap = nullptr;
  wasmtime_error_t *err = ok ? wasmtime_linker_instantiate(linker, context, module, &instance, &trap) : nullptr;
  ok = ok && !err && !trap;
  wasmtime_extern_t start;
  if (ok && wasmtime_instance_export_get(context, &instance, "_start", 6, &start)) {
    err = wasmtime_func_call(context, &start.of.func, nullptr, 0, nullptr, 0, &trap);
    ok = !err && !trap;
  }
  if (err) wasmtime_error_delete(err);
  if (trap) wasm_trap_delete(trap);
  wasmtime_linker_delete(linker);
  wasmtime_store_delete(store);
  return ok;
}

std::string loop_guest(const std::string &imports, const std::string &setup, const std::string &body, int calls) {
  return "(module " + imports + R"( (memory (export "memory") 1) (data (i32.const 64) "f")
    (func (export "_start") (local $i i32) )" + setup + R"(
      (loop $again )" + body + R"(
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $again (i32.lt_u (local.get $i) (i32.const )" + std::to_string(calls) + "))))))";
}

void BM_FdWriteOneByte(benchmark::State &state) {
  constexpr int kCalls = 1000000;
  wasmtime_module_t *module = compile(loop_guest(
      R"((import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32))))",
      "(i32.store8 (i32.const 8) (i32.const 120)) (i32.store (i32.const 16) (i32.const 8))"
      " (i32.store (i32.const 20) (i32.const 1))",
      "(drop (call $write (i32.const 1) (i32.const 16) (i32.const 1) (i32.const 24)))", kCalls));
  for (auto _ : state) {
    corvane::StdoutBuf out = corvane::make_stdout_buf();
    wasi::WasiCtxBuilder builder;
    builder.set_stdout(wasi::make_write_pipe(out));
    if (!run(module, builder.build()) || out->bytes.size() != kCalls) state.SkipWithError("guest run failed");
  }
  state.counters["per_call"] =
      benchmark::Counter(kCalls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (module) wasmtime_module_delete(module);
}
BENCHMARK(BM_FdWriteOneByte)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PathOpenClose(benchmark::State &state) {
  constexpr int kCalls = 100000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  std::FILE *f = std::fopen((dir / "f").c_str(), "w");
  std::fclose(f);
  // path_open(3, follow, "f", no oflags, fd_read, 0, 0, &fd at 32); fd_close(fd)
  wasmtime_module_t *module = compile(loop_guest(
      R"((import "wasi_snapshot_preview1" "path_open"
            (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "fd_close" (func $close (param i32) (result i32))))",
      "",
      "(drop (call $open (i32.const 3) (i32.const 1) (i32.const 64) (i32.const 1) (i32.const 0)"
      " (i64.const 2) (i64.const 0) (i32.const 0) (i32.const 32)))"
      " (drop (call $close (i32.load (i32.const 32))))",
      kCalls));
  for (auto _ : state) {
    wasi::WasiCtxBuilder builder;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!builder.push_preopened_dir(fd, "/bench").ok() || !run(module, builder.build()))
      state.SkipWithError("guest run failed");
  }
  state.counters["per_pair"] =
      benchmark::Counter(kCalls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (module) wasmtime_module_delete(module);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PathOpenClose)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
