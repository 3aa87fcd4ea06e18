// What the calling thread's last run reports: why it ended, what it read and
// wrote, the engine it ran on.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "corvane.h"
#include "contexts.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kGuests = CORVANE_GUEST_DIR;

// A zero in timeout_ms, max_memory or max_output means that the test does not call that limit's
// setter at all. exited and exit_status are separate because status 0 alone is ambiguous: exit0
// expects exited 1 with status 0, while hello, which ends without an exit call, expects 0 and 0.
struct ReportCase {
  const char *name;
  std::string module;
  std::vector<std::string> args;
  uint64_t timeout_ms;
  uint64_t max_memory;
  uint64_t max_output;
  int cause;
  int exited;
  int32_t exit_status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class RunReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(RunReport, NamesTheCause) {
  const ReportCase &c = GetParam();
  // The case name is part of the configuration id, so no case inherits the arguments or limits set
  // for another.
  std::string config = config_for(c.module, std::string("DIR(report-") + c.name + ")");
  for (const std::string &arg : c.args) {
    ASSERT_EQ(wasm_config_arg_add(config.c_str(), arg.c_str()), 0);
  }
  if (c.timeout_ms) {
    ASSERT_EQ(wasm_config_timeout_set(config.c_str(), c.timeout_ms), 0);
  }
  if (c.max_memory) {
    ASSERT_EQ(wasm_config_max_memory_set(config.c_str(), c.max_memory), 0);
  }
  if (c.max_output) {
    ASSERT_EQ(wasm_config_max_output_set(config.c_str(), c.max_output), 0);
  }
  std::string ctx = new_ctx(config);
  const char *out = nullptr;
  uint32_t len = 0;
  int rc = 0;
  std::string err = stderr_of([&] { rc = wasm_executionctx_run(ctx.c_str(), &out, &len); });
  wasm_run_report report{};
  // The report belongs to the last run on this thread, so it is read before anything else can run.
  ASSERT_EQ(wasm_executionctx_last_run_report_get(&report), 0);
  EXPECT_EQ(report.cause, c.cause) << err;
  // Only WASM_RUN_OK pairs with 0. A guest that calls exit with status 3 counts as a failed run
  // and gives -1, although it ended by its own choice.
  EXPECT_EQ(rc, c.cause == WASM_RUN_OK ? 0 : -1) << err;
  EXPECT_EQ(report.exited, c.exited);
  EXPECT_EQ(report.exit_status, c.exit_status);
  // The limit is a lower bound here: with 1 << 20 the report must show at least 1,048,576 bytes,
  // and it may show more.
  if (c.cause == WASM_RUN_OUTPUT_LIMIT) {
    EXPECT_GE(report.stdout_bytes, c.max_output);
  }
  // no_start is the case with WASM_RUN_OTHER. It has no entry to call, so no duration is asked of
  // it.
  if (c.cause != WASM_RUN_OTHER) {
    EXPECT_GT(report.duration_ns, 0u);
  }
  // Only a successful run hands over an output buffer and keeps the context. After a failure there
  // is neither a buffer to return nor a context to deallocate.
  if (rc == 0) {
    EXPECT_EQ(report.stdout_bytes, len);
    wasm_return_const_char_ownership(out);
    stderr_of([&] { wasm_executionctx_deallocate(ctx.c_str()); });
  }
}

// memory_initial allows 4096 bytes, less than one 65,536-byte Wasm page, so the limit is hit by
// the memory the module starts with. memory_abort allows 16u << 20, or 16,777,216 bytes, and the
// guest has to grow into it. The lambda turns each name into a test name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunReport,
    ::testing::Values(
        ReportCase{"hello", kGuests + "/hello.wasm", {}, 0, 0, 0, WASM_RUN_OK, 0, 0},
        ReportCase{"exit0", kFixtures + "/exit0.wat", {}, 0, 0, 0, WASM_RUN_OK, 1, 0},
        ReportCase{"exit3", kFixtures + "/exit3.wat", {}, 0, 0, 0, WASM_RUN_EXIT_STATUS, 1, 3},
        ReportCase{"trap", kFixtures + "/unreachable.wat", {}, 0, 0, 0, WASM_RUN_TRAP, 0, 0},
        ReportCase{"timeout", kFixtures + "/loop_forever.wat", {}, 50, 0, 0, WASM_RUN_TIME_LIMIT, 0, 0},
        ReportCase{"output", kFixtures + "/write_forever.wat", {}, 0, 0, 1 << 20, WASM_RUN_OUTPUT_LIMIT, 0, 0},
        ReportCase{"memory_abort", kGuests + "/alloc_until_full.wasm", {"abort"}, 0, 16u << 20, 0,
                   WASM_RUN_MEMORY_LIMIT, 0, 0},
        ReportCase{"memory_initial", kGuests + "/hello.wasm", {}, 0, 4096, 0, WASM_RUN_MEMORY_LIMIT, 0, 0},
        ReportCase{"no_start", kFixtures + "/no_start.wat", {}, 0, 0, 0, WASM_RUN_OTHER, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunReportOf, InputOutputAndEngine) {
  // Read back what stdin held: the echo guest prints its input.
  std::string echo = config_for(kGuests + "/env_stdin_echo.wasm", "DIR(report-echo)");
  std::string ctx = new_ctx(echo);
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "12345", 5), 0);
  const char *out = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(wasm_executionctx_run(ctx.c_str(), &out, &len), 0);
  wasm_run_report report{};
  ASSERT_EQ(wasm_executionctx_last_run_report_get(&report), 0);
  EXPECT_EQ(report.stdin_bytes, 5u);
  EXPECT_EQ(report.stdout_bytes, len);
  EXPECT_EQ(report.on_demand, 0);
  wasm_return_const_char_ownership(out);
  wasm_executionctx_deallocate(ctx.c_str());

  // More memories than a pool slot holds: the on-demand engine.
  std::string many = config_for(kFixtures + "/five_memories.wat", "DIR(report-five)");
  // ctx, out, len and report are reused, which is why the first buffer and context are released
  // beforehand. on_demand must change from 0 to 1, so a stale report would be noticed.
  ctx = new_ctx(many);
  ASSERT_EQ(wasm_executionctx_run(ctx.c_str(), &out, &len), 0);
  ASSERT_EQ(wasm_executionctx_last_run_report_get(&report), 0);
  EXPECT_EQ(report.on_demand, 1);
  wasm_return_const_char_ownership(out);
  wasm_executionctx_deallocate(ctx.c_str());

  EXPECT_EQ(wasm_executionctx_last_run_report_get(nullptr), -1);
}

// A load served from the module cache counts as a hit, a compile as a miss.
TEST(ModuleCacheStats, CountHitsAndMisses) {
  TempDir dir;
  const std::string cache = dir.file("cache");
  // Both files receive exactly these bytes, so the second load can only hit if the cache looks at
  // content and not at the path.
  const std::string bytes = "(module (func (export \"_start\")) (global i32 (i32.const 918273)))";
  for (const char *name : {"a.wat", "b.wat"}) {
    FILE *f = std::fopen(dir.file(name).c_str(), "w");
    std::fputs(bytes.c_str(), f);
    std::fclose(f);
  }
  // The counters may already have moved before this test, so the starting values are kept and only
  // differences are compared.
  uint64_t hits0 = 0, misses0 = 0, hits = 0, misses = 0;
  wasm_module_cache_stats_get(&hits0, &misses0);
  ASSERT_EQ(wasm_module_cache_dir_set(cache.c_str()), 0);
  ASSERT_EQ(tessaro_module_load(dir.file("a.wat").c_str()), 0);
  wasm_module_cache_stats_get(&hits, &misses);
  EXPECT_EQ(hits - hits0, 0u);
  EXPECT_EQ(misses - misses0, 1u);
  ASSERT_EQ(tessaro_module_load(dir.file("b.wat").c_str()), 0);  // same bytes, another path
  // Either counter can be left out by passing null.
  wasm_module_cache_stats_get(&hits, nullptr);
  EXPECT_EQ(hits - hits0, 1u);
  ASSERT_EQ(wasm_module_cache_dir_set(""), 0);
}

}  // namespace
