/*
 * Keeps one process-wide copy of the signal actions and restores it on request.
 * capture_trap_handlers fills the table once and then raises a flag; until that flag is up,
 * ensure_trap_handlers does nothing.
 */
#include "trap_signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace corvane {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction g_handlers[kCount];
std::atomic<bool> g_captured{false};
std::once_flag g_once;

// SA_SIGINFO decides how the handler is called, so it must match as well; the mask and other flags
// are not compared.
bool same_handler(const struct sigaction &a, const struct sigaction &b) {
  return a.sa_sigaction == b.sa_sigaction && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

}  // namespace

void capture_trap_handlers() {
  std::call_once(g_once, [] {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &g_handlers[i]);
    // Only handlers the engine installed are worth keeping.
    if (g_handlers[0].sa_handler != SIG_DFL && g_handlers[0].sa_handler != SIG_IGN)
      g_captured.store(true, std::memory_order_release);
  });
}

void ensure_trap_handlers() {
  // Pairs with the release store, so a thread that sees the flag also sees the filled table.
  if (!g_captured.load(std::memory_order_acquire)) return;
  // Hosts may replace the handler of any one of the signals.
  for (int i = 0; i < kCount; ++i) {
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) == 0 && same_handler(current, g_handlers[i])) continue;
    sigaction(kSignals[i], &g_handlers[i], nullptr);
  }
}

}  // namespace corvane
