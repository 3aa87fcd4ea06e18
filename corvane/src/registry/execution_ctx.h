// Execution contexts: one prepared run of a module, kept under a random id.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/config.h"
#include "base/result.h"
#include "wasi/stdout_buf.h"
#include "wasi/string_list.h"
#include "wasi/wasi.h"

namespace corvane {

// Where a run's standard error goes; no function: the process's own.
struct StderrHandler {
  void (*function)(void *data, const char *bytes, std::size_t count) = nullptr;
  void *data = nullptr;
};

struct WasmExecutionCtx {
  std::string id;
  std::string config_id;
  std::string module_id;
  std::vector<std::string> args;
  // "name=value" entries as the guest receives them: the configuration's,
  // then those added to the context. Runs lend them to the WASI context.
  wasi::StringList envs{"environment variables"};
  std::vector<std::string> dirs;
  std::vector<MapDirPair> mapdirs;
  std::vector<std::string> preopen_roots;
  RunLimits limits;
  RunEntry entry;
  StdinBytes stdin;  // null: empty
  wasi::StdinReader stdin_reader;  // set: read instead of stdin
  StdoutBuf stdout_buf;  // its handler, when set, takes the output instead
  StderrHandler stderr_handler;
  // stdout_buf's block is also the caller's, handed out by the last run.
  bool output_lent = false;
  // Held for changes to a context in the registry (envs, stdin); the
  // registry's lock is only held to find the context and take this one.
  std::mutex lock;

  WasmExecutionCtx() = default;
  WasmExecutionCtx(const WasmExecutionCtx &) = delete;
  WasmExecutionCtx &operator=(const WasmExecutionCtx &) = delete;
  ~WasmExecutionCtx();
  // Before stdout_buf's bytes change: a block the caller still holds stays
  // theirs, and the context goes on with a copy.
  void take_back_output();
};

using ExecutionCtxPtr = std::unique_ptr<WasmExecutionCtx>;

// A run's output: a malloc'ed block of the bytes followed by one NUL byte,
// ready to be handed to a C caller, who gives it up with
// wasm_return_const_char_ownership (it may be lent, see lent_blocks.h).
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

Result<std::string> create_execution_ctx(std::string_view config_id);
Result<void> add_execution_ctx_env(std::string_view id, std::string_view name, std::string_view value);
// Entries NAME=VALUE, each ended by a NUL byte; checked whole before any is added.
Result<void> add_execution_ctx_env_block(std::string_view id, std::string_view block);
Result<void> set_execution_ctx_stdin(std::string_view id, StdinBytes bytes);
Result<void> set_execution_ctx_timeout(std::string_view id, uint64_t milliseconds);
Result<void> set_execution_ctx_max_memory(std::string_view id, uint64_t bytes);
Result<void> set_execution_ctx_max_output(std::string_view id, uint64_t bytes);
Result<void> set_execution_ctx_max_files(std::string_view id, uint64_t count);
Result<void> set_execution_ctx_stderr_handler(std::string_view id, StderrHandler handler);
Result<void> set_execution_ctx_stdout_handler(std::string_view id, StdoutHandler handler);
Result<void> set_execution_ctx_stdin_reader(std::string_view id, wasi::StdinReader reader);

// Frees a block that a run handed out, unless a context still holds it.
void give_up_output(const void *block);
Result<std::string> insert_execution_ctx(ExecutionCtxPtr ctx);
Result<ExecutionCtxPtr> remove_execution_ctx(std::string_view id);
std::string generate_execution_ctx_id();

inline constexpr uint64_t kDefaultMaxMemory = uint64_t{4} << 30;
inline constexpr uint64_t kDefaultMaxOutput = UINT32_MAX;  // buffered runs; streamed ones have none

// Why a run failed, as callers count it.
enum class RunCause { kNone, kTrap, kExitStatus, kTimeLimit, kMemoryLimit, kOutputLimit, kOther };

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

// A successful run hands over everything the context's runs wrote to their
// buffer, oldest first; the context keeps it (without a copy) for later runs.
Result<RunOutput> run_execution_ctx(std::string_view id, RunReport *report = nullptr);

// Runs a record once: finds its module, builds its WASI context and calls
// `_start` in a fresh instance, within the record's limits. A guest that calls
// proc_exit has its status reported (when asked); status 0 counts as a normal
// return.
Result<void> run_execution_ctx(WasmExecutionCtx &ctx, RunReport *report = nullptr);

struct RunnableModule;
// The part of a run after its WASI context is built: a fresh store and
// instance of the module, bounded by `limits`, whose output goes to
// `stdout_buf` (the buffer the context writes standard output to).
Result<void> run_module(const RunnableModule &runnable, wasi::WasiCtx &wasi_ctx, const RunLimits &limits,
                        const StdoutBuf &stdout_buf, RunReport *report = nullptr, const RunEntry &entry = {});

// A record built from a configuration, outside the registry (used by tools).
ExecutionCtxPtr make_execution_ctx(const WasmConfig &config, std::string id);

}  // namespace corvane
