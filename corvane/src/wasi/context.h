// The guest's view of its process for one run.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wasi/fd_table.h"
#include "base/string_list.h"
#include "base/output_buffer.h"

namespace corvane::wasi {

class WasiCtx {
 public:
  WasiCtx() = default;
  WasiCtx(const WasiCtx &) = delete;
  WasiCtx &operator=(const WasiCtx &) = delete;

  // The lists the guest sees: the context's own, or lists lent by the
  // builder's caller for the context's life.
  StringList own_args{"arguments"};
  StringList own_env{"environment variables"};  // "name=value" entries
  const StringList *args = &own_args;
  const StringList *env = &own_env;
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
