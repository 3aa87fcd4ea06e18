// Times as nanoseconds: timespec conversions and the monotonic clocks.
#pragma once

#include <time.h>

#include <cstdint>

namespace corvane {

// Times before 1970 wrap around, as the unsigned sum does.
constexpr uint64_t nanoseconds_of(const struct timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr struct timespec timespec_of(uint64_t ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  return ts;
}

inline uint64_t monotonic_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return nanoseconds_of(ts);
}

// The vDSO's tick-grained clock: a few nanoseconds, no system call.
inline uint64_t coarse_monotonic_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return nanoseconds_of(ts);
}

}  // namespace corvane
