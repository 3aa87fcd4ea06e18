// The registry of execution contexts: records of one prepared run of a
// module, kept under random ids, and the changes callers make to them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registry/config.h"
#include "base/result.h"
#include "base/output_buffer.h"
#include "base/string_list.h"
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
  StringList envs{"environment variables"};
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

Result<std::string> create_execution_ctx(std::string_view config_id);
Result<void> add_execution_ctx_env(std::string_view id, std::string_view name, std::string_view value);
// Entries NAME=VALUE, each ended by a NUL byte; checked whole before any is added.
Result<void> add_execution_ctx_env_block(std::string_view id, std::string_view block);
Result<void> set_execution_ctx_stdin(std::string_view id, StdinBytes bytes);
Result<void> set_execution_ctx_bound(std::string_view id, Bound bound, uint64_t value);
Result<void> set_execution_ctx_stderr_handler(std::string_view id, StderrHandler handler);
Result<void> set_execution_ctx_stdout_handler(std::string_view id, StdoutHandler handler);
Result<void> set_execution_ctx_stdin_reader(std::string_view id, wasi::StdinReader reader);

// Frees a block that a run handed out, unless a context still holds it.
void give_up_output(const void *block);
Result<std::string> insert_execution_ctx(ExecutionCtxPtr ctx);
Result<ExecutionCtxPtr> remove_execution_ctx(std::string_view id);
std::string generate_execution_ctx_id();

// A record built from a configuration, outside the registry (used by tools).
ExecutionCtxPtr make_execution_ctx(const WasmConfig &config, std::string id);

}  // namespace corvane
