// A handler that receives what runs write to standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "contexts.h"
#include "stderr_capture.h"

namespace {

// Runs a fixture that writes to standard error and then fails, and checks where those bytes end
// up. The handler is set on a context before its run, and descriptor 2 is captured around the run,
// so a test can compare what the handler collected with what the process itself printed. The last
// test names a context that was never created and expects the exact error text.
const std::string kModule = CORVANE_FIXTURE_DIR "/stderr_then_exit3.wat";

struct Received {
  std::vector<std::string> pieces;
};

// Builds each string from the pointer and the count, so a piece needs no terminating zero. `data`
// has to be the Received given when the handler was set.
void collect(void *data, const char *bytes, size_t count) {
  static_cast<Received *>(data)->pieces.emplace_back(bytes, count);
}

// Runs the context, which fails; returns what reached the process's stderr.
std::string run_failing(const std::string &ctx) {
  const char *out = nullptr;
  uint32_t len = 0;
  int rc = 0;
  std::string err = stderr_of([&] { rc = wasm_executionctx_run(ctx.c_str(), &out, &len); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, nullptr);
  return err;
}

TEST(StderrHandler, ReceivesEachPieceOfAFailedRun) {
  std::string ctx = new_ctx(config_for(kModule, "DIR(stderr-handler)"));
  Received got;
  ASSERT_EQ(wasm_executionctx_stderr_handler_set(ctx.c_str(), collect, &got), 0);
  std::string err = run_failing(ctx);
  // The boundaries count as well as the bytes: joining "two" and "\n" into one piece would fail
  // here.
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"one\n", "two", "\n"}));
  // Only the library's own line reaches the process's standard error.
  EXPECT_EQ(err.find("one"), std::string::npos) << err;
  EXPECT_NE(err.find("exit status 3"), std::string::npos) << err;
  // The failed run removed its context.
  stderr_of([&] { EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), -1); });
}

TEST(StderrHandler, WithoutOneOrResetTheProcessGetsTheLines) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "handler reset to NULL" : "no handler");
    std::string ctx = new_ctx(config_for(kModule, reset ? "DIR(stderr-reset)" : "DIR(stderr-none)"));
    Received got;
    if (reset) {
      ASSERT_EQ(wasm_executionctx_stderr_handler_set(ctx.c_str(), collect, &got), 0);
      ASSERT_EQ(wasm_executionctx_stderr_handler_set(ctx.c_str(), nullptr, nullptr), 0);
    }
    std::string err = run_failing(ctx);
    // A search from position 0 backwards can only match at the start, so the guest's lines must
    // come before anything else.
    EXPECT_EQ(err.rfind("one\ntwo\n", 0), 0u) << err;
    EXPECT_TRUE(got.pieces.empty());
  }
}

TEST(StderrHandler, UnknownContextIsReported) {
  Received got;
  std::string err = stderr_of([&] { EXPECT_EQ(wasm_executionctx_stderr_handler_set("nope", collect, &got), -1); });
  EXPECT_EQ(err,
            "ERROR! C-API: Couldn't set stderr handler for Wasm execution context \"nope\": Wasm execution context "
            "'nope' not created previously!\n");
}

}  // namespace
