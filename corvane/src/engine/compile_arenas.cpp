#include "engine/compile_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {

namespace {

constexpr int kCompileTrimThreshold = 1 << 20;
constexpr int kMmapThreshold = 32 << 20;
// The allocator's own padding kept at the top of an arena.
constexpr int kDefaultTopPad = 128 << 10;

// The allocator hands an ended thread's arena to the next thread that
// starts, and trims an arena's top only on a free into it: malloc_trim
// merges the small blocks freed last into the top of each arena but leaves
// it resident (up to 14 MB in one arena). Threads started together take one
// left arena each and free a block at its top, which gives the top back.
void trim_left_arenas(unsigned threads) {
  std::latch all_hold_one(threads);
  auto trim_one = [&all_hold_one] {
    volatile char *block = static_cast<volatile char *>(std::malloc(256 << 10));
    if (block != nullptr) block[0] = 0;
    all_hold_one.arrive_and_wait();
    std::free(const_cast<char *>(block));
  };
  std::vector<std::thread> trimmers;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      trimmers.emplace_back(trim_one);
    } catch (const std::system_error &) {
      for (unsigned j = i; j < threads; ++j) all_hold_one.count_down();
      break;
    }
  }
  for (std::thread &t : trimmers) t.join();
}

}  // namespace

CompileArenas::CompileArenas() : tuned_(host_tuned()) {
  if (tuned_) return;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kCompileTrimThreshold);
}

void CompileArenas::threads_ended() {
  if (tuned_) return;
  mallopt(M_TRIM_THRESHOLD, 0);
  mallopt(M_TOP_PAD, 0);
}

CompileArenas::~CompileArenas() {
  malloc_trim(0);
  if (tuned_) return;
  trim_left_arenas(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, kDefaultTopPad);
}

bool CompileArenas::host_tuned() {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  return (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) ||
         std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr || std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
         std::getenv("MALLOC_TOP_PAD_") != nullptr;
}

}  // namespace corvane
