#include "engine/compile_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace corvane {

namespace {

constexpr int kCompileTrimThreshold = 1 << 20;
constexpr int kMmapThreshold = 32 << 20;
// The allocator's own padding kept at the top of an arena.
constexpr int kDefaultTopPad = 128 << 10;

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
