// The guest's view of its process for one run.
#pragma once

#include <wasmtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fd_table.h"
#include "string_list.h"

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

  // The guest's "memory" export, found on the first call that needs it.
  bool have_memory = false;
  wasmtime_memory_t memory{};
};

}  // namespace corvane::wasi
