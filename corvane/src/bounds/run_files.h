// How many descriptors one run may hold open, so that guests together can't
// take the process's own: by default half the process's RLIMIT_NOFILE (soft
// limit) shared by the threads that may run guests at once, at least 16; a
// configured bound is taken up to half the limit.
#pragma once

#include <cstdint>

namespace corvane {

constexpr uint32_t kMinRunFiles = 16;

// Threads that may run guests at the same time in this process (default 1).
// Reads the process's limit afresh.
void set_run_threads(uint32_t threads);

// The bound of one run; `configured` 0 is the default. The process's limit is
// read at the first run, then again at most once per kFilesRereadNs, or at the
// next run after recheck_files_limit() or set_run_threads().
uint32_t run_max_files(uint64_t configured);

// Makes the next run read the process's limit: call where a host may just
// have changed it (while it configures itself, in a new child).
void recheck_files_limit();

inline constexpr uint64_t kFilesRereadNs = 1'000'000'000;

}  // namespace corvane
