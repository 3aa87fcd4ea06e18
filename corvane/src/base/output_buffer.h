// What receives a guest's standard output; shared by an execution context and
// the WASI context of its run. Its bytes live in one malloc'ed block that is
// lent to the C caller as it stands at the end of a run, so the output is
// never copied; or the output goes to a handler as the guest writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/byte_buffer.h"

namespace corvane {

// Receives the output as it is written; non-zero: the receiver went away.
// Called with no bytes (NULL, 0) when the guest is about to wait.
struct StdoutHandler {
  int (*function)(void *data, const char *bytes, std::size_t count) = nullptr;
  void *data = nullptr;
};

struct OutputBuffer {
  std::mutex lock;
  // Most runs that keep their output write little: its first block comes
  // from the allocator's per-thread cache.
  ByteBuffer bytes{512};
  StdoutHandler handler;  // set: the output goes there, not into bytes
  // Of the current run:
  uint64_t limit = UINT64_MAX;  // a write past it is refused and sets exceeded
  uint64_t written = 0;
  bool exceeded = false;
  bool receiver_gone = false;  // the handler refused a write

  // With `lock` held.
  void start_run(uint64_t run_limit) {
    limit = run_limit;
    written = 0;
    exceeded = receiver_gone = false;
  }

  // Tells the handler that the guest waits, so that it may send what it
  // holds; false once the receiver went away.
  bool waiting() {
    std::lock_guard<std::mutex> guard(lock);
    if (handler.function && !receiver_gone && handler.function(handler.data, nullptr, 0) != 0) receiver_gone = true;
    return !receiver_gone;
  }
};

using StdoutBuf = std::shared_ptr<OutputBuffer>;

inline StdoutBuf make_stdout_buf() { return std::make_shared<OutputBuffer>(); }

}  // namespace corvane
