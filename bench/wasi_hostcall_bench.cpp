// Cost of a WASI host call from a guest: one-byte fd_write calls to standard
// output, and path_open/fd_close pairs in a preopened directory. Each
// benchmark iteration is a whole run (context, store, instance) whose
// guest makes kCalls calls; the "per_call" counter is the time of one call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <wasmtime.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include "base/output_buffer.h"
#include "wasi/wasi.h"
#include "run/execution_run.h"
#include "engine/wasm_engine.h"

namespace {

namespace wasi = corvane::wasi;

// A module compiled and prepared once, run the way the library runs one.
corvane::RunnableModulePtr compile(const std::string &wat) {
  corvane::Result<corvane::RunnableModulePtr> module =
      corvane::compile_module(std::vector<char>(wat.begin(), wat.end()), "bench guest");
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return nullptr;
  }
  return std::move(module).value();
}

// Runs _start once as the library runs it; false if anything failed.
bool run(const corvane::RunnableModulePtr &module, wasi::WasiCtxPtr ctx) {
  if (!module) return false;
  corvane::Result<void> ran =
      corvane::run_module(*module, *ctx, corvane::RunLimits{}, corvane::make_stdout_buf());
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
  return ran.ok();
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
  corvane::RunnableModulePtr module = compile(loop_guest(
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
}
BENCHMARK(BM_FdWriteOneByte)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PathOpenClose(benchmark::State &state) {
  constexpr int kCalls = 100000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  std::FILE *f = std::fopen((dir / "f").c_str(), "w");
  std::fclose(f);
  // path_open(3, follow, "f", no oflags, fd_read, 0, 0, &fd at 32); fd_close(fd)
  corvane::RunnableModulePtr module = compile(loop_guest(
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
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PathOpenClose)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
