#include "engine/compile_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace corvane {

namespace {

constexpr int kCompileTrimThreshold = 1 << 20;
constexpr int kMmapThreshold = 32 << 20;

}  // namespace

CompileArenas::CompileArenas() : tuned_(host_tuned()) {
  if (tuned_) return;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kCompileTrimThreshold);
}

CompileArenas::~CompileArenas() {
  malloc_trim(0);
  if (tuned_) return;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

bool CompileArenas::host_tuned() {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  return (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) ||
         std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr || std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr;
}

}  // namespace corvane
