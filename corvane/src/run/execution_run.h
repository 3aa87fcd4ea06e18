// The run of an execution context: by id (out of the registry and back), of
// a record, and of a module in a built WASI context within a run's bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "bounds/run_bounds.h"
#include "registry/execution_ctx.h"
#include "base/output_buffer.h"
#include "wasi/wasi.h"

namespace corvane {

// A run's output: a malloc'ed block of the bytes followed by one NUL byte,
// ready to be handed to a C caller, who gives it up with
// wasm_return_const_char_ownership (it may be lent, see registry/lent_blocks.h).
class RunOutput {
 public:
  RunOutput(char *data, std::size_t size) : data_(data), size_(size) {}
  RunOutput(RunOutput &&other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  RunOutput &operator=(RunOutput &&) = delete;
  ~RunOutput();

  std::size_t size() const { return size_; }
  const char *data() const { return data_; }
  char *release() {
    char *p = data_;
    data_ = nullptr;
    return p;
  }

 private:
  char *data_;
  std::size_t size_;
};

// What a run reports besides its result.
struct RunReport {
  std::optional<int32_t> exit_status;  // set when the guest called proc_exit, or its entry returned a status
  bool timed_out = false;              // stopped at its time limit
  RunCause cause = RunCause::kNone;
  bool on_demand = false;              // ran on the engine that maps memory per run
  uint64_t stdin_bytes = 0;
  uint64_t stdout_bytes = 0;           // written, also by a failed run
  uint64_t duration_ns = 0;            // from taking the context to the end of `_start`
};

// Runs the context of this id: takes it out of its registry, runs it and
// puts it back. A successful run hands over everything the context's runs
// wrote to their buffer, oldest first; the context keeps it (without a copy)
// for later runs.
Result<RunOutput> run_execution_ctx(std::string_view id, RunReport *report = nullptr);

// Runs a record once: finds its module, builds its WASI context and calls
// `_start` in a fresh instance, within the record's limits. A guest that calls
// proc_exit has its status reported (when asked); status 0 counts as a normal
// return.
Result<void> run_module_instance(WasmExecutionCtx &ctx, RunReport *report = nullptr);

struct RunnableModule;
// The part of a run after its WASI context is built: a fresh store and
// instance of the module, bounded by `limits`, whose output goes to
// `stdout_buf` (the buffer the context writes standard output to).
Result<void> run_module(const RunnableModule &runnable, wasi::WasiCtx &wasi_ctx, const RunLimits &limits,
                        const StdoutBuf &stdout_buf, RunReport *report = nullptr, const RunEntry &entry = {});

}  // namespace corvane
