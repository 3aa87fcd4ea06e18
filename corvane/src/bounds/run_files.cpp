#include "bounds/run_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "base/clock.h"

namespace corvane {

namespace {

std::atomic<uint32_t> run_threads{1};

// Half the limit as last read, and the CLOCK_MONOTONIC_COARSE time from
// which a run reads it again (0: at the next run).
std::atomic<uint64_t> cached_half{0};
std::atomic<uint64_t> next_read_ns{0};

// Half the process's limit, within what a guest's table holds anyway.
uint64_t read_half_the_limit() {
  struct rlimit rl;
  uint64_t limit = uint64_t{1} << 16;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<uint64_t>(limit, rl.rlim_cur / 2);
  return std::max<uint64_t>(limit, kMinRunFiles);
}

uint64_t half_the_limit() {
  const uint64_t now = coarse_monotonic_ns();
  uint64_t due = next_read_ns.load(std::memory_order_acquire);
  if (now < due) return cached_half.load(std::memory_order_relaxed);
  const uint64_t half = read_half_the_limit();
  cached_half.store(half, std::memory_order_relaxed);
  // Unless a recheck was asked for meanwhile.
  next_read_ns.compare_exchange_strong(due, now + kFilesRereadNs, std::memory_order_release);
  return half;
}

}  // namespace

void set_run_threads(uint32_t threads) {
  run_threads = std::max<uint32_t>(threads, 1);
  recheck_files_limit();
}

void recheck_files_limit() { next_read_ns.store(0, std::memory_order_release); }

uint32_t run_max_files(uint64_t configured) {
  uint64_t half = half_the_limit();
  if (configured != 0) return static_cast<uint32_t>(std::min(configured, half));
  return static_cast<uint32_t>(std::max<uint64_t>(half / run_threads, kMinRunFiles));
}

}  // namespace corvane
