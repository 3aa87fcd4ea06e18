// The context a builder makes, as a guest sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness.h"
#include "wasi/context.h"

using namespace wasi_test;

TEST(WasiCtx, GuestSeesArgsEnvStdinAndPreopensInOrder) {
  TempDir a, b;
  wasi::WasiCtxBuilder builder;
  builder.set_stdin(stdin_of("abc"));
  for (const char *arg : {"prog.wasm", "-q", "two words"}) ASSERT_TRUE(builder.push_arg(arg).ok());
  ASSERT_TRUE(builder.push_env("X", "1").ok());
  ASSERT_TRUE(builder.push_env("X", "2").ok());  // a repeated name is kept, in order
  ASSERT_TRUE(builder.push_env("EMPTY", "").ok());
  preopen(builder, a.path(), "/a");
  preopen(builder, b.path(), "/b");
  preopen(builder, a.path(), "/a");  // the same directory twice
  Outcome r = run_guest("echo_process", builder);
  EXPECT_EQ(r.trap, "");
  EXPECT_EQ(r.out,
            "arg prog.wasm\narg -q\narg two words\n"
            "env X=1\nenv X=2\nenv EMPTY=\n"
            "stdin 3:abc eof 1\n"
            "preopen 3 /a\npreopen 4 /b\npreopen 5 /a\n");
}

// Lists lent to the builder are what the guest sees, as they stand.
TEST(WasiCtx, GuestSeesLentArgsAndEnv) {
  corvane::StringList args("arguments"), env("environment variables");
  for (const char *arg : {"prog.wasm", "two words"}) ASSERT_TRUE(args.append(arg).ok());
  ASSERT_TRUE(env.append("X", "=", "1").ok());
  ASSERT_TRUE(env.append("EMPTY", "=").ok());
  wasi::WasiCtxBuilder builder;
  builder.lend_args(args);
  builder.lend_env(env);
  Outcome r = run_guest("echo_process", builder);
  EXPECT_EQ(r.trap, "");
  EXPECT_EQ(r.out, "arg prog.wasm\narg two words\nenv X=1\nenv EMPTY=\nstdin 0: eof 1\n");
}

TEST(WasiCtx, EmptyStdinIsAtEndOfFileAtOnce) {
  wasi::WasiCtxBuilder builder;
  builder.set_stdin(wasi::make_read_pipe(corvane::StdinBytes{}));
  Outcome r = run_guest("echo_process", builder);
  EXPECT_EQ(r.out, "stdin 0: eof 1\n");
}

TEST(WasiCtx, StdoutAppendsToTheSharedBuffer) {
  corvane::StdoutBuf buffer = corvane::make_stdout_buf();
  buffer->bytes.append("old\n", 4);
  for (int i = 0; i < 2; ++i) {
    wasi::WasiCtxBuilder builder;
    builder.set_stdout(wasi::make_write_pipe(buffer));
    ASSERT_TRUE(builder.push_arg("run").ok());
    Outcome r = run(read_file(guest_path("echo_process")), builder, /*capture_streams=*/false);
    EXPECT_EQ(r.trap, "");
  }
  std::string text(buffer->bytes.begin(), buffer->bytes.end());
  EXPECT_EQ(text, "old\narg run\nstdin 0: eof 1\narg run\nstdin 0: eof 1\n");
}

// proc_exit records the status and ends the run: normally for 0, otherwise
// with a failure naming the status (not as a trap).
class ExitStatus : public ::testing::TestWithParam<int32_t> {};

TEST_P(ExitStatus, IsRecordedAndNamedInTheFailure) {
  const int32_t status = GetParam();
  std::string wat = R"((module
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (memory (export "memory") 1)
    (func (export "_start") (call $exit (i32.const )" + std::to_string(status) + R"()) unreachable)))";
  wasi::WasiCtxBuilder builder;
  Outcome r = run(wat, builder);
  ASSERT_TRUE(r.exit_status.has_value());
  EXPECT_EQ(*r.exit_status, status);
  if (status == 0) {
    EXPECT_EQ(r.trap, "");
  } else {
    EXPECT_NE(r.trap.find("The module ended with exit status " + std::to_string(status)), std::string::npos) << r.trap;
    EXPECT_EQ(r.trap.find("Trap"), std::string::npos) << r.trap;
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatus, ::testing::Values(0, 3, 255));

TEST(WasiCtx, ReturningFromStartLeavesNoExitStatus) {
  wasi::WasiCtxBuilder builder;
  Outcome r = run_guest("echo_process", builder);
  EXPECT_EQ(r.trap, "");
  EXPECT_FALSE(r.exit_status.has_value());
}

// Lists are refused only when their 32-bit counts or sizes would overflow;
// a refused entry leaves the list as it was. The huge views are never read.
TEST(WasiCtxBuilder, RefusesEntriesBeyond32BitSizes) {
  static const char byte = 'x';
  const std::string_view huge(&byte, 0xFFFFFFFFull);
  const std::string_view half(&byte, 0x80000000ull);
  wasi::WasiCtxBuilder builder;
  ASSERT_TRUE(builder.push_arg("ok").ok());
  EXPECT_FALSE(builder.push_arg(huge).ok());
  EXPECT_FALSE(builder.push_env(half, half).ok());
  EXPECT_FALSE(builder.push_env("", huge).ok());
  wasi::WasiCtxPtr ctx = builder.build();
  ASSERT_EQ(ctx->args->count(), 1u);
  EXPECT_EQ(ctx->args->bytes(), std::string_view("ok\0", 3));
  EXPECT_EQ(ctx->env->count(), 0u);
}
