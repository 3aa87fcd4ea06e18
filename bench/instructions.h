// Instructions retired and CPU cycles per iteration, counted by the kernel
// for the calling thread (user and kernel mode): unlike times, they hold
// still on a busy or shared machine (cycles are counted only while the
// thread runs, so a virtual machine's stolen time is not in them). Where
// there are no such counters nothing is reported.
#pragma once

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace corvane_bench {

class HardwareCounter {
 public:
  explicit HardwareCounter(uint64_t event) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = event;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~HardwareCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  HardwareCounter(const HardwareCounter &) = delete;
  HardwareCounter &operator=(const HardwareCounter &) = delete;

  bool available() const { return fd_ >= 0; }
  uint64_t read() const {
    uint64_t value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return 0;
    return value;
  }

 private:
  int fd_ = -1;
};

// Counts the benchmark loop that follows; reported as the counters
// "instructions" and "cycles" per iteration (all threads' sums over all
// their iterations).
class CountInstructions {
 public:
  explicit CountInstructions(benchmark::State &state)
      : state_(state), instructions_start_(instructions_.read()), cycles_start_(cycles_.read()) {}
  ~CountInstructions() {
    report("instructions", instructions_, instructions_start_);
    report("cycles", cycles_, cycles_start_);
  }

 private:
  void report(const char *name, const HardwareCounter &counter, uint64_t start) {
    if (!counter.available()) return;
    state_.counters[name] =
        benchmark::Counter(static_cast<double>(counter.read() - start), benchmark::Counter::kAvgIterations);
  }

  benchmark::State &state_;
  HardwareCounter instructions_{PERF_COUNT_HW_INSTRUCTIONS};
  HardwareCounter cycles_{PERF_COUNT_HW_CPU_CYCLES};
  uint64_t instructions_start_;
  uint64_t cycles_start_;
};

}  // namespace corvane_bench
