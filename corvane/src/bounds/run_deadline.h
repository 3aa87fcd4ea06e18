// Time limits of runs. Engines are built with epoch interruption; a run with
// a limit gives its store an epoch deadline, and one ticker thread per
// process advances the epoch of every engine that has such a run in
// progress. The thread is started by the first limited run of a process
// (never before Apache forks its workers; a forked child starts its own) and
// sleeps once no limited run has been in progress for a second.
#pragma once

#include <wasmtime.h>

#include <cstdint>

#include "base/result.h"

namespace corvane {

// The epoch advances once per tick.
inline constexpr uint64_t kTickMs = 10;

class RunDeadline {
 public:
  RunDeadline() = default;
  RunDeadline(const RunDeadline &) = delete;
  RunDeadline &operator=(const RunDeadline &) = delete;
  ~RunDeadline();

  // Arms the store: its guest code traps once timeout_ms have passed (0: no
  // limit). Fails only when the ticker thread can't be started.
  Result<void> arm(const wasm_engine_t *engine, wasmtime_context_t *context, uint64_t timeout_ms);

  // Whether the limit has been reached, by the monotonic clock.
  bool passed() const;
  // CLOCK_MONOTONIC nanoseconds of the limit; UINT64_MAX without one.
  uint64_t deadline_ns() const { return deadline_ns_; }

 private:
  const wasm_engine_t *engine_ = nullptr;  // registered with the ticker
  uint64_t deadline_ns_ = UINT64_MAX;
};

}  // namespace corvane
