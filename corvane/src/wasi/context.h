// The guest's view of its process for one run.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fd_table.h"

namespace corvane::wasi {

class WasiCtx {
 public:
  std::vector<std::string> args;
  std::vector<std::string> env;  // "name=value"
  uint64_t args_bytes = 0;       // with one NUL per entry
  uint64_t env_bytes = 0;
  FdTable fds;
  std::optional<int32_t> exit_code;

  // The guest's "memory" export, found on the first call that needs it.
  bool have_memory = false;
  wasmtime_memory_t memory{};
};

}  // namespace corvane::wasi
