#include "engine/trap_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace corvane {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction g_handlers[kCount];
std::atomic<bool> g_captured{false};
std::once_flag g_once;
// CLOCK_MONOTONIC_COARSE time from which the next run checks; 0: at once.
std::atomic<int64_t> g_next_check_ns{0};

bool same_handler(const struct sigaction &a, const struct sigaction &b) {
  return a.sa_sigaction == b.sa_sigaction && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

void after_fork_in_child() { g_next_check_ns.store(0, std::memory_order_relaxed); }

}  // namespace

void capture_trap_handlers() {
  std::call_once(g_once, [] {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &g_handlers[i]);
    // Only handlers the engine installed are worth keeping.
    if (g_handlers[0].sa_handler != SIG_DFL && g_handlers[0].sa_handler != SIG_IGN) {
      pthread_atfork(nullptr, nullptr, after_fork_in_child);
      g_captured.store(true, std::memory_order_release);
    }
  });
}

void recheck_trap_handlers() { g_next_check_ns.store(0, std::memory_order_relaxed); }

void ensure_trap_handlers() {
  if (!g_captured.load(std::memory_order_acquire)) return;
  const int64_t now = static_cast<int64_t>(coarse_monotonic_ns());
  int64_t due = g_next_check_ns.load(std::memory_order_relaxed);
  if (now < due) return;
  // Hosts may replace the handler of any one of the signals. Every thread
  // that finds the check due makes it before its run.
  for (int i = 0; i < kCount; ++i) {
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) == 0 && same_handler(current, g_handlers[i])) continue;
    sigaction(kSignals[i], &g_handlers[i], nullptr);
  }
  // Unless a recheck was asked for meanwhile.
  g_next_check_ns.compare_exchange_strong(due, now + kRecheckNs, std::memory_order_relaxed);
}

}  // namespace corvane
