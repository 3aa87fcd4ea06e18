#include "bounds/run_deadline.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace corvane {

namespace {

// Far enough that the engine's epoch never reaches it.
constexpr uint64_t kNoDeadline = uint64_t{1} << 62;

struct Ticker {
  std::mutex mutex;
  std::condition_variable work;
  // Engines with limited runs in progress, and how many each has.
  std::vector<std::pair<const wasm_engine_t *, unsigned>> engines;
  bool started = false;  // the thread exists in this process
  bool waiting = false;  // the thread waits for `work`
};

// The thread keeps ticking this long without limited runs before it waits
// for one: a steady stream of short runs then never has to wake it (a wake-up
// per run cost more than the run's own set-up).
constexpr unsigned kIdleTicks = 100;

// Replaced in a forked child, where the parent's thread does not exist and
// its condition variable may have been in use.
Ticker *g_ticker = new Ticker;

void before_fork() { g_ticker->mutex.lock(); }
void after_fork_parent() { g_ticker->mutex.unlock(); }
void after_fork_child() { g_ticker = new Ticker; }

void *tick(void *arg) {
  Ticker &ticker = *static_cast<Ticker *>(arg);
  std::unique_lock<std::mutex> lock(ticker.mutex);
  unsigned idle = 0;
  for (;;) {
    idle = ticker.engines.empty() ? idle + 1 : 0;
    if (idle > kIdleTicks) {
      ticker.waiting = true;
      ticker.work.wait(lock, [&] { return !ticker.engines.empty(); });
      ticker.waiting = false;
      idle = 0;
    }
    lock.unlock();
    struct timespec pause = {0, static_cast<long>(kTickMs * 1000000)};
    while (::nanosleep(&pause, &pause) != 0) {
    }
    lock.lock();
    for (const auto &engine : ticker.engines) wasmtime_engine_increment_epoch(engine.first);
  }
  return nullptr;
}

// Under the ticker's mutex.
Result<void> start_locked(Ticker &ticker) {
  if (ticker.started) return success();
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });

  // The thread takes no signals: they belong to the host's own threads.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, tick, &ticker);
  ::pthread_attr_destroy(&attr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) return make_error("Can't start the thread that enforces time limits (error " + std::to_string(rc) + ")");
  ticker.started = true;
  return success();
}

}  // namespace

Result<void> RunDeadline::arm(const wasm_engine_t *engine, wasmtime_context_t *context, uint64_t timeout_ms) {
  if (timeout_ms == 0) {
    wasmtime_context_set_epoch_deadline(context, kNoDeadline);
    return success();
  }
  // Taken first, so that the trap never comes before this deadline.
  uint64_t now = monotonic_ns();
  deadline_ns_ = timeout_ms < (UINT64_MAX - now) / 1000000 ? now + timeout_ms * 1000000 : UINT64_MAX;
  // The first tick comes at any time within one period: one more makes sure
  // that a full timeout passes before the trap.
  uint64_t ticks = timeout_ms / kTickMs + (timeout_ms % kTickMs != 0) + 1;
  wasmtime_context_set_epoch_deadline(context, ticks < kNoDeadline ? ticks : kNoDeadline);

  Ticker &ticker = *g_ticker;
  std::lock_guard<std::mutex> lock(ticker.mutex);
  if (Result<void> started = start_locked(ticker); !started) return started;
  for (auto &entry : ticker.engines) {
    if (entry.first == engine) {
      ++entry.second;
      engine_ = engine;
      return success();
    }
  }
  ticker.engines.emplace_back(engine, 1);
  engine_ = engine;
  if (ticker.waiting) ticker.work.notify_one();
  return success();
}

RunDeadline::~RunDeadline() {
  if (engine_ == nullptr) return;
  Ticker &ticker = *g_ticker;
  std::lock_guard<std::mutex> lock(ticker.mutex);
  auto &engines = ticker.engines;
  for (std::size_t i = 0; i < engines.size(); ++i) {
    if (engines[i].first != engine_) continue;
    if (--engines[i].second == 0) {
      engines[i] = engines.back();
      engines.pop_back();
    }
    return;
  }
}

bool RunDeadline::passed() const { return deadline_ns_ != UINT64_MAX && monotonic_ns() >= deadline_ns_; }

}  // namespace corvane
