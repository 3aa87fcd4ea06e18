// Bounds of a run: time limit, memory limit, output limit, and the engine's
// trap handlers staying in place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvane.h"
#include "contexts.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kGuests = CORVANE_GUEST_DIR;

struct Outcome {
  int rc = 0;
  std::string output;
  std::string err;
  bool timed_out = false;
  double seconds = 0;
};

// Runs a context and deallocates it where the run left it.
Outcome run(const std::string &ctx) {
  Outcome o;
  const char *out = nullptr;
  uint32_t len = 0;
  auto start = Clock::now();
  o.err = stderr_of([&] { o.rc = wasm_executionctx_run(ctx.c_str(), &out, &len); });
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.timed_out = wasm_executionctx_last_run_timed_out() == 1;
  if (o.rc == 0) {
    o.output.assign(out, len);
    wasm_return_const_char_ownership(out);
    EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
  }
  return o;
}

Outcome run_config(const std::string &config) { return run(new_ctx(config)); }

struct TimeoutCase {
  const char *name;
  const char *fixture;
  const char *message;  // after the context's quoted line start
};
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

class Timeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeout, StopsTheRunAtItsLimitAndSaysSo) {
  const auto &c = GetParam();
  std::string config = config_for(kFixtures + "/" + c.fixture, std::string("DIR(timeout-") + c.name + ")");
  ASSERT_EQ(wasm_config_timeout_set(config.c_str(), 300), 0);
  std::string ctx = new_ctx(config);
  Outcome o = run(ctx);
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(o.timed_out);
  EXPECT_GE(o.seconds, 0.3);
  EXPECT_LT(o.seconds, 2.0);
  EXPECT_EQ(o.err, "ERROR! C-API: Can't run Wasm execution context '" + ctx + "'! \"" + c.message + "\"\n");
  // The failed run took its context with it.
  stderr_of([&] { EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), -1); });
}

INSTANTIATE_TEST_SUITE_P(
    Guests, Timeout,
    ::testing::Values(
        TimeoutCase{"loop", "loop_forever.wat",
                    "ERROR! Invocation of function '_start' failed! Time limit of 300 ms reached"},
        TimeoutCase{"start_section", "loop_in_start_section.wat",
                    "ERROR! Can't instantiate module! Time limit of 300 ms reached"},
        TimeoutCase{"host_sleep", "sleep_an_hour.wat",
                    "ERROR! Invocation of function '_start' failed! Time limit of 300 ms reached"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TimeoutSetting, ContextOverridesItsConfigAndZeroMeansNone) {
  std::string config = config_for(kFixtures + "/loop_forever.wat", "DIR(timeout-ctx)");
  ASSERT_EQ(wasm_config_timeout_set(config.c_str(), 60000), 0);
  std::string ctx = new_ctx(config);
  ASSERT_EQ(wasm_executionctx_timeout_set(ctx.c_str(), 200), 0);
  Outcome o = run(ctx);
  EXPECT_TRUE(o.timed_out);
  EXPECT_LT(o.seconds, 2.0);

  // Without a limit a guest runs as long as it takes, and a later success
  // clears the timed-out report.
  std::string hello = config_for(kGuests + "/hello.wasm", "DIR(timeout-none)");
  ASSERT_EQ(wasm_config_timeout_set(hello.c_str(), 0), 0);
  o = run_config(hello);
  EXPECT_EQ(o.rc, 0);
  EXPECT_FALSE(o.timed_out);
}

// Every engine that runs a limited guest is ticked: runs of different
// modules at once all end at their limits.
TEST(TimeoutSetting, ConcurrentRunsOfSeveralModulesAllStop) {
  TempDir dir;
  std::string wat = kFixtures + "/loop_forever.wat";
  std::vector<std::string> configs;
  for (int i = 0; i < 4; ++i) {
    std::string copy = dir.file("loop" + std::to_string(i) + ".wat");
    std::filesystem::copy_file(wat, copy);
    configs.push_back(config_for(copy, "DIR(timeout-many-" + std::to_string(i) + ")"));
    ASSERT_EQ(wasm_config_timeout_set(configs.back().c_str(), 200 + 100 * i), 0);
  }
  std::vector<int> results(8, 0);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const char *out = nullptr;
      uint32_t len = 0;
      std::string ctx = new_ctx(configs[t % 4]);
      results[t] = wasm_executionctx_run(ctx.c_str(), &out, &len) == -1 && wasm_executionctx_last_run_timed_out();
    });
  }
  stderr_of([&] {
    for (auto &t : threads) t.join();
  });
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
  EXPECT_EQ(results, std::vector<int>(8, 1));
}

// The ticker of a parent does not exist in a child forked after it started:
// the child starts its own.
TEST(TimeoutSetting, ForkedChildEnforcesItsOwnLimits) {
  std::string config = config_for(kFixtures + "/loop_forever.wat", "DIR(timeout-fork)");
  ASSERT_EQ(wasm_config_timeout_set(config.c_str(), 100), 0);
  EXPECT_TRUE(run_config(config).timed_out);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child that never stops fails the test instead of hanging it
    std::string ctx = new_ctx(config);
    const char *out = nullptr;
    uint32_t len = 0;
    int rc = wasm_executionctx_run(ctx.c_str(), &out, &len);
    ::_exit(rc == -1 && wasm_executionctx_last_run_timed_out() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(MaxMemory, MallocFailsInsideTheGuestAtTheLimit) {
  std::string config = config_for(kGuests + "/alloc_until_full.wasm", "DIR(memory-64M)");
  ASSERT_EQ(wasm_config_max_memory_set(config.c_str(), 64u << 20), 0);
  Outcome o = run_config(config);
  ASSERT_EQ(o.rc, 0) << o.err;
  unsigned long mib = 0;
  ASSERT_EQ(std::sscanf(o.output.c_str(), "allocated %lu MiB", &mib), 1) << o.output;
  EXPECT_GT(mib, 32u);
  EXPECT_LT(mib, 64u);
}

// A module's memories are reserved for the largest bound it was loaded for:
// runs never grow past it, a larger bound loads it again, a smaller one
// keeps the reservation.
TEST(MaxMemory, ReservationFollowsTheBoundsTheModuleWasLoadedFor) {
  TempDir tmp;
  std::string module = tmp.file("alloc.wasm");
  std::filesystem::copy_file(kGuests + "/alloc_until_full.wasm", module);
  auto allocated = [&](uint64_t load_bound) {
    EXPECT_EQ(wasm_module_load_bounded(module.c_str(), load_bound), 0);
    std::string config = "DIR(reservation)";
    EXPECT_EQ(wasm_config_create(config.c_str()), 0);
    EXPECT_EQ(wasm_config_module_set(config.c_str(), module.c_str()), 0);
    std::string ctx = new_ctx(config);
    EXPECT_EQ(wasm_executionctx_max_memory_set(ctx.c_str(), uint64_t{1} << 30), 0);
    Outcome o = run(ctx);
    unsigned long mib = 0;
    EXPECT_EQ(std::sscanf(o.output.c_str(), "allocated %lu MiB", &mib), 1) << o.err;
    return mib;
  };
  unsigned long mib = allocated(32u << 20);
  EXPECT_GT(mib, 16u);
  EXPECT_LT(mib, 32u);
  mib = allocated(96u << 20);
  EXPECT_GT(mib, 64u);
  EXPECT_LT(mib, 96u);
  mib = allocated(16u << 20);
  EXPECT_GT(mib, 64u);
  EXPECT_LT(mib, 96u);
  // No bound: 4 GiB, up to the context's own.
  mib = allocated(0);
  EXPECT_GT(mib, 512u);
}

TEST(MaxMemory, InitialMemoryOverTheLimitFailsTheInstantiation) {
  std::string config = config_for(kGuests + "/hello.wasm", "DIR(memory-tiny)");
  ASSERT_EQ(wasm_config_max_memory_set(config.c_str(), 4096), 0);
  Outcome o = run_config(config);
  EXPECT_EQ(o.rc, -1);
  EXPECT_NE(o.err.find("ERROR! Can't instantiate module! "), std::string::npos) << o.err;
}

// 64-bit memories stop at 4 GiB by default, on pooled engines and on those
// that allocate on demand (a process's later modules) alike.
TEST(MaxMemory, SixtyFourBitMemoryStopsAtFourGiBOnEveryEngine) {
  TempDir dir;
  std::string wat = kFixtures + "/grow_memory64.wat";
  for (int i = 0; i < 70; ++i) {
    std::string copy = dir.file("grow" + std::to_string(i) + ".wat");
    std::filesystem::copy_file(wat, copy);
    std::string config = config_for(copy, "DIR(memory64-" + std::to_string(i) + ")");
    if (i % 23 != 0 && i < 66) continue;
    Outcome o = run_config(config);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.output, "refused\n") << "module " << i;
  }
}

TEST(MaxOutput, WritingPastTheLimitFailsAtOnce) {
  std::string config = config_for(kFixtures + "/write_forever.wat", "DIR(output-1M)");
  ASSERT_EQ(wasm_config_max_output_set(config.c_str(), 1u << 20), 0);
  std::string ctx = new_ctx(config);
  Outcome o = run(ctx);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, "ERROR! C-API: Can't run Wasm execution context '" + ctx +
                       "'! \"ERROR! Invocation of function '_start' failed! Standard output exceeded its limit of "
                       "1048576 bytes\"\n");
  EXPECT_FALSE(o.timed_out);
}

TEST(MaxOutput, OutputUpToTheLimitIsKept) {
  std::string config = config_for(kGuests + "/hello.wasm", "DIR(output-exact)");
  ASSERT_EQ(wasm_config_max_output_set(config.c_str(), 14), 0);  // "Hello, world!\n"
  Outcome o = run_config(config);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.output, "Hello, world!\n");
}

struct SetterCase {
  const char *name;
  int (*set)(const char *, uint64_t);
  const char *line;
};
void PrintTo(const SetterCase &c, std::ostream *os) { *os << c.name; }

class LimitSetter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(LimitSetter, UnknownIdFailsWithItsLine) {
  const auto &c = GetParam();
  std::string err = stderr_of([&] { EXPECT_EQ(c.set("nowhere", 5), -1); });
  EXPECT_EQ(err, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Setters, LimitSetter,
    ::testing::Values(
        SetterCase{"timeout", wasm_config_timeout_set,
                   "ERROR! C-API: Couldn't set timeout for Wasm config \"nowhere\": Wasm config 'nowhere' not created "
                   "previously!\n"},
        SetterCase{"max_memory", wasm_config_max_memory_set,
                   "ERROR! C-API: Couldn't set max memory for Wasm config \"nowhere\": Wasm config 'nowhere' not "
                   "created previously!\n"},
        SetterCase{"max_output", wasm_config_max_output_set,
                   "ERROR! C-API: Couldn't set max output for Wasm config \"nowhere\": Wasm config 'nowhere' not "
                   "created previously!\n"},
        SetterCase{"ctx_timeout", wasm_executionctx_timeout_set,
                   "ERROR! C-API: Couldn't set timeout for Wasm execution context \"nowhere\": Wasm execution "
                   "context 'nowhere' not created previously!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A host that replaced the handler of any one trap signal after the engine
// installed its own still gets the guest's trap as a failed run. Hosts do it
// while they configure themselves, before they fork their workers: the
// handlers are checked at the first run after either.
void host_handler(int) { ::_exit(70); }

struct SignalCase {
  const char *name;
  int signal;
  const char *fixture;  // a guest whose trap raises that signal, or one that does not trap
  int rc;
};
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

enum class HostStep { kConfigures, kForks };
void PrintTo(HostStep step, std::ostream *os) { *os << (step == HostStep::kConfigures ? "configures" : "forks"); }

class TrapHandlers : public ::testing::TestWithParam<std::tuple<SignalCase, HostStep>> {};

TEST_P(TrapHandlers, ReplacedHandlerIsPutBackBeforeTheRun) {
  const auto &[c, step] = GetParam();
  const std::string dir = std::string("DIR(signal-") + c.name + ")";
  std::string config = config_for(kFixtures + "/" + c.fixture, dir);
  ASSERT_EQ(run_config(config).rc, c.rc);  // the engine's handlers are in place
  struct sigaction mine {}, engine {}, now {};
  mine.sa_handler = host_handler;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(c.signal, &mine, &engine), 0);
  if (step == HostStep::kConfigures) {
    config = config_for(kFixtures + "/" + c.fixture, dir + "#again");
    EXPECT_EQ(run_config(config).rc, c.rc);
    ASSERT_EQ(sigaction(c.signal, &engine, &now), 0);
    EXPECT_NE(now.sa_handler, host_handler) << "the engine's handler was not reinstalled";
  } else {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char *out = nullptr;
      uint32_t len = 0;
      const std::string ctx = new_ctx(config);
      const int rc = wasm_executionctx_run(ctx.c_str(), &out, &len);
      ::_exit(rc == c.rc ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(sigaction(c.signal, &engine, nullptr), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "70: the host's handler got the trap; 1: another result";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TrapHandlers,
    ::testing::Combine(::testing::Values(SignalCase{"SIGSEGV", SIGSEGV, "out_of_bounds.wat", -1},
                                         SignalCase{"SIGILL", SIGILL, "unreachable.wat", -1},
                                         SignalCase{"SIGFPE", SIGFPE, "divide_by_zero.wat", -1},
                                         SignalCase{"SIGBUS", SIGBUS, "empty_start.wat", 0}),
                       ::testing::Values(HostStep::kConfigures, HostStep::kForks)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == HostStep::kConfigures ? "_Configures" : "_Forks");
    });

}  // namespace

namespace {

// Descriptors per run: the guest opens one file until it is refused. Three
// standard streams and one preopened directory count as well.
TEST(MaxFiles, OpeningPastTheBoundAnswersEmfile) {
  TempDir dir;
  dir.write("f", "x");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    uint64_t configured;
    uint32_t threads;
    unsigned long opened;
  } cases[] = {
      {10, 1, 6},        // as configured
      {0, 4, 28},        // 256 / 2 / 4
      {0, 1000, 12},     // at least 16
      {100000, 1, 124},  // at most half the process's limit
  };
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int n = 0;
  for (const Case &c : cases) {
    std::string config = config_for(kGuests + "/open_until_full.wasm", "DIR(files-" + std::to_string(n++) + ")");
    ASSERT_EQ(wasm_config_mapdir_add(config.c_str(), "/d", dir.path().c_str()), 0);
    ASSERT_EQ(wasm_config_arg_add(config.c_str(), "/d/f"), 0);
    if (c.configured) {
      ASSERT_EQ(wasm_config_max_files_set(config.c_str(), c.configured), 0);
    }
    ASSERT_EQ(wasm_executionctx_threads_set(c.threads), 0);
    Outcome o = run_config(config);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.output, "opened " + std::to_string(c.opened) + ": EMFILE\n") << c.configured << " " << c.threads;
  }
  ASSERT_EQ(wasm_executionctx_threads_set(0), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The process's limit is not read on every run, but a run follows a changed
// limit once the host configures again, or a second later.
TEST(MaxFiles, TheDefaultFollowsAChangedProcessLimit) {
  TempDir dir;
  dir.write("f", "x");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(wasm_executionctx_threads_set(1), 0);
  enum class Notice { kConfigures, kSecondPasses };
  int n = 0;
  for (Notice notice : {Notice::kConfigures, Notice::kSecondPasses}) {
    struct rlimit limit = saved;
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::string config =
        config_for(kGuests + "/open_until_full.wasm", "DIR(files-changed-" + std::to_string(n++) + ")");
    ASSERT_EQ(wasm_config_mapdir_add(config.c_str(), "/d", dir.path().c_str()), 0);
    ASSERT_EQ(wasm_config_arg_add(config.c_str(), "/d/f"), 0);
    EXPECT_EQ(run_config(config).output, "opened 124: EMFILE\n");
    limit.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (notice == Notice::kConfigures) {
      ASSERT_EQ(wasm_config_create("DIR(files-changed-other)"), 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // it is read again after a second
    }
    EXPECT_EQ(run_config(config).output, "opened 60: EMFILE\n")
        << (notice == Notice::kConfigures ? "after a configuration call" : "a second later");
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(wasm_executionctx_threads_set(0), 0);
}

}  // namespace
