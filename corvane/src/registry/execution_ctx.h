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
  // The configuration's part, as it stood when the context was made.
  ContextTemplateRef from;
  RunLimits limits;  // the configuration's, as the context changes them

  // "name=value" entries as the guest receives them: the configuration's,
  // then those added to the context. Runs lend them to the WASI context.
  const StringList &envs() const { return own_envs_ ? envs_ : from->envs; }
  // Refused, leaving the entries as they were, when the list would outgrow
  // its 32-bit sizes.
  Result<void> add_env(std::string_view first, std::string_view second = {}, std::string_view third = {});
  // `entries` NAME=VALUE entries, each ended by its NUL byte.
  Result<void> add_env_block(std::string_view block, uint32_t entries);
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

 private:
  // The configuration's entries are copied when the first one is added.
  StringList &own_envs();
  StringList envs_{"environment variables"};
  bool own_envs_ = false;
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
ExecutionCtxPtr make_execution_ctx(ContextTemplateRef from, std::string id);

}  // namespace corvane
