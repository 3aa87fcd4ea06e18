// The guest's view of its process for one run.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fd_table.h"
#include "stdout_buf.h"

namespace corvane::wasi {

class WasiCtx {
 public:
  std::vector<std::string> args;
  std::vector<std::string> env;  // "name=value"
  uint64_t args_bytes = 0;       // with one NUL per entry
  uint64_t env_bytes = 0;
  FdTable fds;
  std::optional<int32_t> exit_code;

  // Bounds of the run: a failing call ends it at once when its deadline
  // (CLOCK_MONOTONIC nanoseconds) has passed or its output went over the
  // limit; waiting calls give up at the deadline.
  uint64_t deadline_ns = UINT64_MAX;
  StdoutBuf output;

  // The guest's "memory" export, found on the first call that needs it.
  bool have_memory = false;
  wasmtime_memory_t memory{};
};

}  // namespace corvane::wasi
