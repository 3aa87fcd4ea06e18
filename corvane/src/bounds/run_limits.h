// The bounds of one run: the record that configurations and execution
// contexts carry, where 0 means the default, the defaults themselves and the
// names and syntax the bounds go by. Header only and free of the library's other units:
// tessaro names the defaults in its messages from here.
#pragma once

#include <cstdint>

#include "bounds/bound_syntax.h"

namespace corvane {

enum class Bound { kTimeout, kMaxMemory, kMaxOutput, kMaxFiles };

// Each linear memory (32- or 64-bit) of a run.
constexpr uint64_t kDefaultMaxMemory = uint64_t{4} << 30;
// Standard output of a run into its context's buffer; one whose output
// goes to a handler has none.
constexpr uint64_t kDefaultMaxOutput = UINT32_MAX;

struct RunLimits {
  uint64_t timeout_ms = 0;  // 0: none
  uint64_t max_memory = 0;  // 0: kDefaultMaxMemory
  uint64_t max_output = 0;  // 0: kDefaultMaxOutput, or none when streamed
  uint64_t max_files = 0;   // descriptors open at once; 0: run_files.h's default

  uint64_t &operator[](Bound bound) {
    switch (bound) {
      case Bound::kTimeout: return timeout_ms;
      case Bound::kMaxMemory: return max_memory;
      case Bound::kMaxOutput: return max_output;
      case Bound::kMaxFiles: break;
    }
    return max_files;
  }
  uint64_t operator[](Bound bound) const { return const_cast<RunLimits &>(*this)[bound]; }

  uint64_t memory_bound() const { return max_memory != 0 ? max_memory : kDefaultMaxMemory; }
  uint64_t output_bound(bool streamed) const {
    if (max_output != 0) return max_output;
    return streamed ? UINT64_MAX : kDefaultMaxOutput;
  }
};

// One row per bound, in the order of kBounds.
struct BoundInfo {
  Bound bound;
  const char *name;     // in messages ("Couldn't set max memory for ..."); corvane-run's option --max-memory
  bounds::Syntax syntax;
  const char *help;     // what it bounds and its default, for corvane-run --help
};

constexpr BoundInfo kBoundInfo[] = {
    {Bound::kTimeout, "timeout", bounds::Syntax::kTime, "time limit: seconds, or with ms, s, mi, hr"},
    {Bound::kMaxMemory, "max memory", bounds::Syntax::kSize,
     "limit of each linear memory (K, M or G suffix); default 4G"},
    {Bound::kMaxOutput, "max output", bounds::Syntax::kSize, "limit of standard output (K, M or G suffix); default none"},
    {Bound::kMaxFiles, "max files", bounds::Syntax::kCount,
     "limit of descriptors open at once; default half the process's limit"},
};

constexpr bool rows_in_order() {
  int i = 0;
  for (const BoundInfo &row : kBoundInfo)
    if (row.bound != static_cast<Bound>(i++)) return false;
  return true;
}
static_assert(rows_in_order(), "kBoundInfo holds one row per Bound, in its order");

constexpr const BoundInfo &bound_info(Bound bound) { return kBoundInfo[static_cast<int>(bound)]; }
constexpr const char *bound_name(Bound bound) { return bound_info(bound).name; }

}  // namespace corvane
