#include "bounds/run_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace corvane {

namespace {

std::atomic<uint32_t> run_threads{1};

// Half the process's limit, within what a guest's table holds anyway.
uint64_t half_the_limit() {
  struct rlimit rl;
  uint64_t limit = uint64_t{1} << 16;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<uint64_t>(limit, rl.rlim_cur / 2);
  return std::max<uint64_t>(limit, kMinRunFiles);
}

}  // namespace

void set_run_threads(uint32_t threads) { run_threads = std::max<uint32_t>(threads, 1); }

uint32_t run_max_files(uint64_t configured) {
  uint64_t half = half_the_limit();
  if (configured != 0) return static_cast<uint32_t>(std::min(configured, half));
  return static_cast<uint32_t>(std::max<uint64_t>(half / run_threads, kMinRunFiles));
}

}  // namespace corvane
