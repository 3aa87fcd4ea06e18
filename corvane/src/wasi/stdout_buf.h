// The growable byte buffer that receives a guest's standard output; shared by
// an execution context and the WASI context of its run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane {

struct OutputBuffer {
  std::mutex lock;
  std::vector<char> bytes;
  uint64_t limit = UINT64_MAX;  // a write past it is refused and sets exceeded
  bool exceeded = false;
};

using StdoutBuf = std::shared_ptr<OutputBuffer>;

inline StdoutBuf make_stdout_buf() { return std::make_shared<OutputBuffer>(); }

}  // namespace corvane
