// Standard output to a handler as the guest writes it, standard input from a
// reader, and what a context run twice returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "corvane.h"
#include "contexts.h"
#include "stderr_capture.h"

namespace {

// Drives contexts through the C interface with callbacks at either end: one that receives the
// guest's output and one that supplies its input. Each callback gets a pointer to a struct on the
// test's stack, which records the calls and decides when to refuse or fail. Handlers are set on a
// context before its run, and setting NULL brings back the buffered output or the stored input.
// Output gathers across runs of the same context, so later expectations in a test build on earlier
// runs.
const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kGuests = CORVANE_GUEST_DIR;

// What the handler saw: the bytes of each call, "<wait>" for a call without
// bytes; it refuses every call from `refuse_after` on.
struct Received {
  std::vector<std::string> calls;
  // The default is never reached, so a test that leaves it alone refuses nothing.
  std::size_t refuse_after = SIZE_MAX;
};

int take(void *data, const char *bytes, size_t count) {
  auto *r = static_cast<Received *>(data);
  // Checked before recording, so a refused call leaves no trace in `calls`. With a limit of 1 the
  // first call finds 0 entries and is kept, the second finds 1 and is refused.
  if (r->calls.size() >= r->refuse_after) return 1;
  r->calls.push_back(bytes == nullptr ? std::string("<wait>") : std::string(bytes, count));
  return 0;
}

struct Output {
  int rc;
  std::string bytes;
  std::string err;
};

// Copies the returned block and gives it back at once, so callers have nothing to release. After a
// failed run `bytes` stays empty and `err` holds what was captured from standard error.
Output run(const std::string &ctx) {
  Output o{};
  const char *out = nullptr;
  uint32_t len = 0;
  o.err = stderr_of([&] { o.rc = wasm_executionctx_run(ctx.c_str(), &out, &len); });
  if (o.rc == 0) {
    o.bytes.assign(out, len);
    wasm_return_const_char_ownership(out);
  }
  return o;
}

TEST(StdoutHandler, GetsEachWriteAndAWaitMarkBeforeTheGuestSleeps) {
  auto ctx = new_ctx(config_for(kFixtures + "/write_sleep_write.wat", "DIR(stream-sleep)"));
  Received got;
  ASSERT_EQ(wasm_executionctx_stdout_handler_set(ctx.c_str(), take, &got), 0);
  Output o = run(ctx);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.bytes, "");  // nothing went to the buffer
  EXPECT_EQ(got.calls, (std::vector<std::string>{"one\n", "<wait>", "two\n"}));

  // NULL: the buffer again.
  ASSERT_EQ(wasm_executionctx_stdout_handler_set(ctx.c_str(), nullptr, nullptr), 0);
  // One copy of the two lines, not two: the streamed run before it left nothing behind in the
  // buffer.
  EXPECT_EQ(run(ctx).bytes, "one\ntwo\n");
  EXPECT_EQ(got.calls.size(), 3u);
  wasm_executionctx_deallocate(ctx.c_str());
}

TEST(StdoutHandler, ARefusalEndsTheRunAtThatWrite) {
  struct Case {
    const char *fixture;
    std::size_t refuse_after;
    std::vector<std::string> seen;
  };
  // `seen` lists only the accepted calls. The endless writer gets three blocks of 65536 bytes
  // through and is stopped at the fourth.
  const Case cases[] = {
      {"write_forever.wat", 3, {std::string(65536, '\0'), std::string(65536, '\0'), std::string(65536, '\0')}},
      {"write_sleep_write.wat", 1, {"one\n"}},  // refused at the wait: the sleep is not taken
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    auto ctx = new_ctx(config_for(kFixtures + "/" + c.fixture, "DIR(stream-refused)"));
    Received got;
    got.refuse_after = c.refuse_after;
    ASSERT_EQ(wasm_executionctx_stdout_handler_set(ctx.c_str(), take, &got), 0);
    Output o = run(ctx);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.err.find("The receiver of standard output went away"), std::string::npos) << o.err;
    EXPECT_EQ(got.calls, c.seen);
    EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), -1) << "a failed run ends its context";
  }
}

TEST(StdoutHandler, BoundsHoldForStreamedRuns) {
  struct Case {
    const char *fixture;
    uint64_t max_output, timeout_ms;
    const char *cause;
  };
  // Each case sets one limit and passes 0 for the other, and must fail for the limit it sets.
  // Blocks of 65536 bytes cross 100000 on the second write, at 131072.
  const Case cases[] = {
      {"write_forever.wat", 100000, 0, "Standard output exceeded its limit of 100000 bytes"},
      {"sleep_an_hour.wat", 0, 100, "Time limit of 100 ms reached"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    auto config = config_for(kFixtures + "/" + c.fixture, "DIR(stream-bounds)");
    ASSERT_EQ(wasm_config_max_output_set(config.c_str(), c.max_output), 0);
    ASSERT_EQ(wasm_config_timeout_set(config.c_str(), c.timeout_ms), 0);
    // Both limits are set on the configuration before the context is made from it.
    auto ctx = new_ctx(config);
    Received got;
    ASSERT_EQ(wasm_executionctx_stdout_handler_set(ctx.c_str(), take, &got), 0);
    Output o = run(ctx);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.err;
  }
}

// Serves `input` in pieces of at most `piece` bytes, then fails if asked to.
struct Source {
  std::string input;
  std::size_t piece;
  bool fail_at_end = false;
  std::size_t pos = 0;
  int calls = 0;
};

int64_t give(void *data, char *buffer, size_t capacity) {
  auto *s = static_cast<Source *>(data);
  ++s->calls;
  if (s->pos == s->input.size()) return s->fail_at_end ? -1 : 0;
  // The smallest of the three bounds keeps the copy inside the caller's buffer, the piece size and
  // the remaining input. For 10003 bytes in pieces of 4000, a large enough buffer gets 4000, 4000
  // and 2003, and the next call returns 0 for the end.
  std::size_t n = std::min({capacity, s->piece, s->input.size() - s->pos});
  std::memcpy(buffer, s->input.data() + s->pos, n);
  s->pos += n;
  return static_cast<int64_t>(n);
}

TEST(StdinReader, ServesTheGuestsReadsAndNullRestoresTheBytes) {
  auto ctx = new_ctx(config_for(kGuests + "/env_stdin_echo.wasm", "DIR(stream-reader)"));
  // These bytes must stay unread while the reader is set; the second run below finds them.
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "set", 3), 0);
  Source source{std::string(10000, 'x') + "end", 4000};
  ASSERT_EQ(wasm_executionctx_stdin_reader_set(ctx.c_str(), give, &source), 0);
  Output o = run(ctx);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.bytes, "stdin " + source.input + "\n");
  EXPECT_GE(source.calls, 4);  // three pieces and the end

  ASSERT_EQ(wasm_executionctx_stdin_reader_set(ctx.c_str(), nullptr, nullptr), 0);
  o = run(ctx);
  // The second run returns the first run's output again, followed by its own line read from the
  // stored "set".
  EXPECT_EQ(o.bytes, "stdin " + source.input + "\nstdin set\n");
  wasm_executionctx_deallocate(ctx.c_str());
}

TEST(StdinReader, AFailureIsAnIoErrorForTheGuest) {
  auto ctx = new_ctx(config_for(kGuests + "/stdin_count.wasm", "DIR(stream-reader-fails)"));
  // Hands out "a", then "b", then -1, so the guest counts 2 bytes before its read fails. The guest
  // handles that error itself, which is why the run still returns 0.
  Source source{"ab", 1, true};
  ASSERT_EQ(wasm_executionctx_stdin_reader_set(ctx.c_str(), give, &source), 0);
  Output o = run(ctx);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.bytes, "2 bytes, errno 29\n");  // EIO in WASI's numbering
  wasm_executionctx_deallocate(ctx.c_str());
}

TEST(RunTwice, EachRunReturnsEverythingSoFarAndEarlierBlocksStayTheCallers) {
  auto ctx = new_ctx(config_for(kGuests + "/env_stdin_echo.wasm", "DIR(run-twice-kept)"));
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "in", 2), 0);
  const std::string once = "stdin in\n";
  const char *first = nullptr, *second = nullptr;
  uint32_t first_len = 0, second_len = 0;
  ASSERT_EQ(wasm_executionctx_run(ctx.c_str(), &first, &first_len), 0);
  // The first block is still held while the context runs again.
  ASSERT_EQ(wasm_executionctx_run(ctx.c_str(), &second, &second_len), 0);
  // Compared only after the second run, so this fails if that run reused or changed the block the
  // caller still holds.
  EXPECT_EQ(std::string(first, first_len), once);
  EXPECT_EQ(std::string(second, second_len), once + once);
  // The zero lies just past the reported length and isn't counted in it.
  EXPECT_EQ(second[second_len], '\0');
  // The context goes first, the blocks stay readable until given back.
  ASSERT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
  EXPECT_EQ(std::string(second, second_len), once + once);
  wasm_return_const_char_ownership(first);
  wasm_return_const_char_ownership(second);

  // Given back before the next run: the context goes on with its own block.
  ctx = new_ctx(config_for(kGuests + "/env_stdin_echo.wasm", "DIR(run-twice-kept)"));
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "in", 2), 0);
  // The helper gives each block back before the next run starts, yet the earlier output must still
  // be there: one line, then two, then three.
  EXPECT_EQ(run(ctx).bytes, once);
  EXPECT_EQ(run(ctx).bytes, once + once);
  EXPECT_EQ(run(ctx).bytes, once + once + once);
  wasm_executionctx_deallocate(ctx.c_str());
}

}  // namespace
