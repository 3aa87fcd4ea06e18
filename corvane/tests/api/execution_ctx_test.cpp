// Execution contexts: creation, environment, standard input, deallocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// Owns a returned text.
struct Text {
  const char *p;
  // Releases the pointer once per object, so a Text must not be copied: both copies would release
  // the same pointer. The loops below go through pointers to Text for that reason.
  ~Text() { wasm_return_const_char_ownership(p); }
  // Needs a non-null p, as std::string can't be built from NULL.
  std::string str() const { return p; }
};

// A guest that prints its environment and echoes its standard input.
const char *kEnvEcho = CORVANE_GUEST_DIR "/env_stdin_echo.wasm";

// Runs a context with its messages captured, so expected failures don't clutter the test log. A
// run that gives no output pointer yields "", so a test that expects "" has to look at the status
// as well.
std::string run(const std::string &id, int *rc_out = nullptr, std::string *err = nullptr) {
  const char *out = nullptr;
  uint32_t len = 0;
  int rc = 0;
  std::string e = stderr_of([&] { rc = wasm_executionctx_run(id.c_str(), &out, &len); });
  if (rc_out) *rc_out = rc;
  if (err) *err = e;
  // Built from the length and not up to the first NUL, because the guest may echo NUL bytes.
  std::string result = out ? std::string(out, len) : "";
  wasm_return_const_char_ownership(out);
  return result;
}

class ExecutionCtx : public ::testing::Test {
 protected:
  // Loaded once for the suite: modules belong to the process, not to one test's configuration.
  static void SetUpTestSuite() { ASSERT_EQ(tessaro_module_load(kEnvEcho), 0); }
  // A failed ASSERT here leaves only this helper. The calling test goes on, and its later checks
  // fail too.
  void make_config(const char *id) {
    ASSERT_EQ(wasm_config_create(id), 0);
    ASSERT_EQ(wasm_config_module_set(id, kEnvEcho), 0);
  }
};

// A failed create does not return NULL: it returns the error text, without the newline that is
// printed. The caller must release it like an id, and can't detect failure by a null check.
TEST_F(ExecutionCtx, CreateFromNullReturnsThePrintedLine) {
  const char *result = nullptr;
  std::string err = stderr_of([&] { result = wasm_executionctx_create_from_config(nullptr); });
  Text text{result};
  const std::string line =
      "ERROR! C-API: Can't build new Wasm execution context from Wasm config: ''! \"Wasm config '' not found while "
      "creating new Wasm execution context\"";
  EXPECT_EQ(err, line + "\n");
  EXPECT_EQ(text.str(), line);
}

TEST_F(ExecutionCtx, TwoContextsOfOneConfigAreIndependent) {
  make_config("DIR(independent)");
  ASSERT_EQ(wasm_config_env_add("DIR(independent)", "SHARED", "1"), 0);
  Text a{wasm_executionctx_create_from_config("DIR(independent)")};
  Text b{wasm_executionctx_create_from_config("DIR(independent)")};
  for (const Text *id : {&a, &b}) {
    EXPECT_EQ(std::strlen(id->p), 8u);
    // Together with the length of 8 this means that the whole id is uppercase hexadecimal digits.
    EXPECT_EQ(std::strspn(id->p, "0123456789ABCDEF"), 8u);
  }
  EXPECT_NE(a.str(), b.str());
  ASSERT_EQ(wasm_executionctx_env_add(a.p, "ONLY_A", "yes"), 0);
  // Changing the configuration afterwards reaches neither context.
  ASSERT_EQ(wasm_config_env_add("DIR(independent)", "LATE", "1"), 0);
  // The configuration's variables come first, then those added to the context itself.
  EXPECT_EQ(run(a.str()), "env SHARED=1\nenv ONLY_A=yes\nstdin \n");
  EXPECT_EQ(run(b.str()), "env SHARED=1\nstdin \n");
  EXPECT_EQ(wasm_executionctx_deallocate(a.p), 0);
  EXPECT_EQ(wasm_executionctx_deallocate(b.p), 0);
}

// Contexts made after each change of their configuration run with it.
TEST_F(ExecutionCtx, AContextMadeAfterAChangeHasIt) {
  const std::string args_echo = CORVANE_GUEST_DIR "/args_echo.wasm";
  ASSERT_EQ(tessaro_module_load(args_echo.c_str()), 0);
  const char *config = "DIR(changes)";
  make_config(config);
  // The steps build on each other, since all of them change the same configuration. A fresh
  // context is made after each one, so a stale copy of the configuration kept from an earlier step
  // would show up as the earlier output.
  struct Step {
    const char *name;
    std::function<int()> change;
    int rc;
    const char *output;
  } steps[] = {
      {"none", [] { return 0; }, 0, "stdin \n"},
      {"env", [&] { return wasm_config_env_add(config, "A", "1"); }, 0, "env A=1\nstdin \n"},
      {"module", [&] { return wasm_config_module_set(config, args_echo.c_str()); }, 0, "arg args_echo.wasm\n"},
      {"arg", [&] { return wasm_config_arg_add(config, "-x"); }, 0, "arg args_echo.wasm\narg -x\n"},
      {"bound", [&] { return wasm_config_max_output_set(config, 4); }, -1, ""},
      {"created again", [&] { return wasm_config_create(config); }, -1, ""},
  };
  // In the "bound" step the guest would print "arg args_echo.wasm" and "arg -x", 19 + 7 = 26
  // bytes, against a limit of 4, so the run fails. In the last step the configuration is created
  // anew without a module: a context can still be made from it, but its run has nothing to start
  // and fails.
  for (const Step &step : steps) {
    ASSERT_EQ(step.change(), 0) << step.name;
    Text id{wasm_executionctx_create_from_config(config)};
    int rc = 0;
    // Has to stay ahead of the status check, as this call fills rc.
    EXPECT_EQ(run(id.str(), &rc), step.output) << step.name;
    EXPECT_EQ(rc, step.rc) << step.name;
    wasm_executionctx_deallocate(id.p);
  }
}

// Adding a name again appends a second entry and does not overwrite the first; the guest sees
// both.
TEST_F(ExecutionCtx, RepeatedEnvNamesKeepTheirOrder) {
  make_config("DIR(env-order)");
  Text id{wasm_executionctx_create_from_config("DIR(env-order)")};
  ASSERT_EQ(wasm_executionctx_env_add(id.p, "X", "1"), 0);
  ASSERT_EQ(wasm_executionctx_env_add(id.p, "X", "2"), 0);
  EXPECT_EQ(run(id.str()), "env X=1\nenv X=2\nstdin \n");
  wasm_executionctx_deallocate(id.p);
}

TEST_F(ExecutionCtx, StdinIsReplacedWhole) {
  make_config("DIR(stdin)");
  Text id{wasm_executionctx_create_from_config("DIR(stdin)")};
  ASSERT_EQ(wasm_executionctx_stdin_set(id.p, "first", 5), 0);
  // Takes the place of "first" entirely. The count of 3 carries the NUL in the middle, which a C
  // string would be cut at.
  ASSERT_EQ(wasm_executionctx_stdin_set(id.p, "a\0b", 3), 0);
  // The expected text needs its length spelled out for the same NUL: 6 bytes of "stdin ", 3 of
  // input and a newline make 10.
  EXPECT_EQ(run(id.str()), std::string("stdin a\0b\n", 10));
  // Count 0 with NULL: empty input, the pointer is not read.
  ASSERT_EQ(wasm_executionctx_stdin_set(id.p, nullptr, 0), 0);
  // 17 is the 10 bytes of the first run plus the 7 of "stdin " and a newline.
  EXPECT_EQ(run(id.str()), std::string("stdin a\0b\nstdin \n", 17));  // the output accumulates
  wasm_executionctx_deallocate(id.p);
}

// The context is unknown in all four cases, yet the NULL buffer with a count of 4 gets the message
// about the buffer, so the arguments are checked before the id is looked up. The env line shows
// "<withheld>" where the value would be.
TEST_F(ExecutionCtx, UnknownIdsFailWithTheirLines) {
  struct Case {
    std::function<int()> call;
    std::string line;
  } cases[] = {
      {[] { return wasm_executionctx_env_add("00000000", "K", "v"); },
       "ERROR! C-API: Couldn't add env \"K\"=\"<withheld>\" for Wasm execution context \"00000000\": Wasm execution "
       "context '00000000' not created previously!\n"},
      {[] { return wasm_executionctx_stdin_set("00000000", "x", 1); },
       "ERROR! C-API: Couldn't set stdin for Wasm execution context \"00000000\": Wasm execution context '00000000' "
       "not created previously!\n"},
      {[] { return wasm_executionctx_stdin_set("00000000", nullptr, 4); },
       "ERROR! C-API: Couldn't set stdin for Wasm execution context \"00000000\": a NULL buffer can't hold 4 "
       "bytes\n"},
      {[] { return wasm_executionctx_deallocate("00000000"); },
       "ERROR! C-API: Couldn't deallocate Wasm execution context \"00000000\": Wasm execution context '00000000' "
       "not found!\n"},
  };
  for (const auto &c : cases) {
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = c.call(); }), c.line);
    EXPECT_EQ(rc, -1);
  }
}

TEST_F(ExecutionCtx, DeallocatingTwiceFails) {
  make_config("DIR(twice)");
  Text id{wasm_executionctx_create_from_config("DIR(twice)")};
  EXPECT_EQ(wasm_executionctx_deallocate(id.p), 0);
  int rc = 0;
  // The id text is separate from the context and lives until Text releases it, so it can still be
  // passed and quoted after the context is gone.
  EXPECT_EQ(stderr_of([&] { rc = wasm_executionctx_deallocate(id.p); }),
            "ERROR! C-API: Couldn't deallocate Wasm execution context \"" + id.str() +
                "\": Wasm execution context '" + id.str() + "' not found!\n");
  EXPECT_EQ(rc, -1);
}

// Many threads create, fill and free contexts while others change
// configurations and look up mapped paths.
TEST(StressRegistries, ConcurrentContextsAndConfigs) {
  const int kConfigs = 4, kWorkers = 8, kRounds = 300;
  for (int c = 0; c < kConfigs; ++c) {
    std::string id = "DIR(stress-" + std::to_string(c) + ")";
    ASSERT_EQ(wasm_config_create(id.c_str()), 0);
    ASSERT_EQ(wasm_config_mapdir_add(id.c_str(), "/app", "/srv/app"), 0);
  }
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // One set per worker, all made before the first thread starts. Each thread writes only to its
  // own set, so no lock is needed.
  std::vector<std::set<std::string>> seen(kWorkers);
  for (int w = 0; w < kWorkers; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Moves each worker through all four configurations, and workers 0 and 4, for example,
        // start on the same one, so contexts are made from a record that other threads are using.
        std::string cfg = "DIR(stress-" + std::to_string((w + r) % kConfigs) + ")";
        const char *id = wasm_executionctx_create_from_config(cfg.c_str());
        // A failed create returns a message instead of an id, and the length tells the two apart.
        if (std::strlen(id) != 8) ++failures;
        seen[w].insert(id);
        for (int e = 0; e < 5; ++e)
          if (wasm_executionctx_env_add(id, "K", "v") != 0) ++failures;
        if (wasm_executionctx_stdin_set(id, "body", 4) != 0) ++failures;
        if (wasm_executionctx_deallocate(id) != 0) ++failures;
        wasm_return_const_char_ownership(id);
      }
    });
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      int r = 0;
      // The number of rounds is open: these two threads keep changing configurations for as long
      // as the workers run.
      while (!stop.load()) {
        std::string cfg = "DIR(stress-" + std::to_string((w + r++) % kConfigs) + ")";
        if (wasm_config_arg_add(cfg.c_str(), "a") != 0) ++failures;
        const char *p = wasm_config_get_mapped_path(cfg.c_str(), "/srv/app/x");
        // Arguments are being added at the same time, but they don't affect mappings, so the
        // answer must be the same in every round.
        if (p == nullptr || std::strcmp(p, "/app/x") != 0) ++failures;
        wasm_return_const_char_ownership(p);
      }
    });
  // The workers, at indexes 0 to 7, are joined before stop is set, so the configuration changes go
  // on until the last context is freed. Joining the other two threads first would wait forever.
  for (int w = 0; w < kWorkers; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = kWorkers; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  // Every context was freed: none of the ids is still known.
  std::size_t total = 0;
  for (const auto &s : seen) {
    total += s.size();
    for (const auto &id : s) {
      // A context that had survived its deallocation would be found here and return 0.
      std::string err = stderr_of([&] { EXPECT_EQ(wasm_executionctx_deallocate(id.c_str()), -1); });
      EXPECT_NE(err.find("not found!"), std::string::npos);
    }
  }
  // 8 workers times 300 rounds make 2400 ids, and more than 2160 must be counted. The slack is for
  // ids that come up again within one worker, which its set holds once.
  EXPECT_GT(total, static_cast<std::size_t>(kWorkers * kRounds * 9 / 10));
}

// Threads change one context while another takes it away: each change
// either lands before the context leaves or fails as for an unknown id, and
// nothing reaches a context once it has left.
TEST(StressRegistries, ChangesToOneContextRaceItsRemoval) {
  ASSERT_EQ(wasm_config_create("DIR(stress-one)"), 0);
  std::atomic<int> unexpected{0};
  // One capture spans all rounds, because a change that comes too late prints its failure from its
  // own thread.
  std::string err = stderr_of([&] {
    for (int round = 0; round < 200; ++round) {
      const char *id = wasm_executionctx_create_from_config("DIR(stress-one)");
      std::vector<std::thread> changers;
      for (int t = 0; t < 4; ++t)
        changers.emplace_back([&, t] {
          for (int i = 0; i < 20; ++i) {
            // Odd threads add variables and even ones replace the input, so both kinds of change
            // meet the removal.
            int rc = t % 2 ? wasm_executionctx_env_add(id, "K", "v") : wasm_executionctx_stdin_set(id, "body", 4);
            // Either status is right, depending on who wins: 0 before the removal, -1 after it.
            // The test can't know which, so it counts only other values.
            if (rc != 0 && rc != -1) ++unexpected;
          }
        });
      // Not joined with the changers first, so that it runs while they are working. It must
      // succeed whatever they do.
      if (wasm_executionctx_deallocate(id) != 0) ++unexpected;
      // The changers read id by reference, so they have to end before its text is released and the
      // variable goes out of scope.
      for (auto &t : changers) t.join();
      // The context is surely gone by now, so here only -1 is right.
      if (wasm_executionctx_env_add(id, "K", "v") != -1) ++unexpected;
      wasm_return_const_char_ownership(id);
    }
  });
  EXPECT_EQ(unexpected.load(), 0);
  // Does not depend on the race: the last change of each round comes after the removal and prints
  // this line.
  EXPECT_NE(err.find("' not created previously!"), std::string::npos);
}

}  // namespace
