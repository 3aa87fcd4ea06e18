// Execution contexts: one prepared run of a module, kept under a random id.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "result.h"
#include "stdout_buf.h"

namespace corvane {

struct WasmExecutionCtx {
  std::string id;
  std::string config_id;
  std::string module_id;
  std::vector<std::string> args;
  std::vector<EnvPair> envs;
  std::vector<std::string> dirs;
  std::vector<MapDirPair> mapdirs;
  std::vector<char> stdin;
  StdoutBuf stdout_buf;
};

using ExecutionCtxPtr = std::unique_ptr<WasmExecutionCtx>;

// A malloc'ed copy of a run's output followed by one NUL byte, ready to be
// handed to a C caller.
class OutputCopy {
 public:
  OutputCopy(char *data, std::size_t size) : data_(data), size_(size) {}
  OutputCopy(OutputCopy &&other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  OutputCopy &operator=(OutputCopy &&) = delete;
  ~OutputCopy() { std::free(data_); }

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
Result<void> set_execution_ctx_stdin(std::string_view id, std::vector<char> bytes);
Result<std::string> insert_execution_ctx(ExecutionCtxPtr ctx);
Result<ExecutionCtxPtr> remove_execution_ctx(std::string_view id);
std::string generate_execution_ctx_id();

Result<OutputCopy> run_execution_ctx(std::string_view id);

// Runs a record once: finds its module, builds its WASI context and calls
// `_start` in a fresh instance. A guest that calls proc_exit has its status
// stored in *exit_status (when given); status 0 counts as a normal return.
Result<void> run_execution_ctx(WasmExecutionCtx &ctx, std::optional<int32_t> *exit_status = nullptr);

// A record built from a configuration, outside the registry (used by tools).
ExecutionCtxPtr make_execution_ctx(const WasmConfig &config, std::string id);

}  // namespace corvane
