// Running execution contexts end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "contexts.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kGuests = CORVANE_GUEST_DIR;

// Holds a copy of the output, so the library's buffer can be given back before the caller looks at
// it. After a failed run output stays empty and nul_terminated stays false.
struct RunResult {
  int rc = 0;
  std::string output;
  uint32_t len = 0;
  bool nul_terminated = false;
  std::string err;
};

// Runs the context once and gathers everything a test may check. out and len start with marker
// values, so the failure branch can tell that the library wrote to neither. The context itself is
// left to the caller: it still exists after a success and has to be deallocated there.
RunResult run(const std::string &ctx) {
  RunResult r;
  const char *out = reinterpret_cast<const char *>(0x1);  // must stay untouched on failure
  r.len = 77;
  r.err = stderr_of([&] { r.rc = wasm_executionctx_run(ctx.c_str(), &out, &r.len); });
  if (r.rc == 0) {
    // The copy goes by length, not up to the first NUL, because guest output may contain NUL
    // bytes.
    r.output.assign(out, r.len);
    // This reads one byte past the counted output, which the library must supply, and it has to
    // happen before the buffer is returned on the next line.
    r.nul_terminated = out[r.len] == '\0';
    wasm_return_const_char_ownership(out);
  } else {
    EXPECT_EQ(out, reinterpret_cast<const char *>(0x1));
    EXPECT_EQ(r.len, 77u);
  }
  return r;
}

// Builds the whole stderr line of a failed run. quoted must bring its own quotation marks, because
// only the newline is added after it.
std::string run_line(const std::string &ctx, const std::string &quoted) {
  return "ERROR! C-API: Can't run Wasm execution context '" + ctx + "'! " + quoted + "\n";
}

TEST(Run, OutputWithNulBytesAndItsExactCount) {
  auto ctx = new_ctx(config_for(kFixtures + "/nul_output.wat", "DIR(nul)"));
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, 0);
  // The explicit length 4 matters: built from the literal alone, the string would stop after
  // \"a\".
  EXPECT_EQ(r.output, std::string("a\0b\0", 4));
  EXPECT_EQ(r.len, 4u);
  EXPECT_TRUE(r.nul_terminated);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
}

// A length of 0 still comes with a readable buffer: run() looks at out[0] and must find the NUL
// there.
TEST(Run, EmptyOutputIsOneNulByte) {
  auto ctx = new_ctx(config_for(kFixtures + "/empty_start.wat", "DIR(empty)"));
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.len, 0u);
  EXPECT_TRUE(r.nul_terminated);
  wasm_executionctx_deallocate(ctx.c_str());
}

TEST(Run, ProcExitZeroIsANormalEnd) {
  auto ctx = new_ctx(config_for(kFixtures + "/exit0.wat", "DIR(exit0)"));
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "bye");
  EXPECT_EQ(r.err, "");
  // The context is back in the registry.
  EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
}

// Failing runs: the line names the context, the error text is quoted on one
// line, and the context is gone afterwards.
struct FailureCase {
  const char *name;
  std::string module;  // empty: no module set on the configuration
  // Only the start of the error is compared. A text that ends in an escaped quotation mark pins
  // the whole error, while one without it leaves the rest open. {ID} stands for the context id,
  // which is not known until the context has been created.
  std::string error_start;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class RunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunFailure, ReportsAndDestroysTheContext) {
  const auto &c = GetParam();
  std::string config = std::string("DIR(fail-") + c.name + ")";
  // The configuration is created directly here, because config_for would set a module. The run
  // then fails on the empty module name.
  if (c.module.empty()) {
    ASSERT_EQ(wasm_config_create(config.c_str()), 0);
  } else {
    config_for(kFixtures + "/" + c.module, config);
  }
  auto ctx = new_ctx(config);
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, -1);
  std::string error_start = c.error_start;
  // Replaces every {ID}, 4 characters long, with the real id. The search starts again from the
  // front each time.
  for (std::size_t at; (at = error_start.find("{ID}")) != std::string::npos;) error_start.replace(at, 4, ctx);
  std::string start = "ERROR! C-API: Can't run Wasm execution context '" + ctx + "'! \"" + error_start;
  // rfind with position 0 can only match at the very start, so this is a prefix test that does not
  // scan the rest of the text.
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  // The first newline must also be the last character; a backtrace with raw line breaks would fail
  // here.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // The failed run has already destroyed the context, so deallocating it must fail with a message
  // that the id is not found.
  std::string dealloc = stderr_of([&] { EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), -1); });
  EXPECT_NE(dealloc.find("Wasm execution context '" + ctx + "' not found!"), std::string::npos);
}

// In the trap case \\n is a backslash followed by the letter n, since the error's line breaks are
// escaped to keep it on one line. The type mismatch cases stop early and leave the details after
// those words unchecked.
INSTANTIATE_TEST_SUITE_P(
    Modules, RunFailure,
    ::testing::Values(
        FailureCase{"no_module", "", "ERROR! Wasm Module '' referred by execution context '{ID}' not found!\""},
        FailureCase{"exit3", "exit3.wat",
                    "ERROR! Invocation of function '_start' failed! The module ended with exit status 3\""},
        FailureCase{"no_start", "no_start.wat",
                    "ERROR! Can't get typed function '_start' from instance! failed to find function export `_start`\""},
        FailureCase{"start_param", "start_param.wat",
                    "ERROR! Can't get typed function '_start' from instance! type mismatch"},
        FailureCase{"start_result", "start_result.wat",
                    "ERROR! Can't get typed function '_start' from instance! type mismatch"},
        FailureCase{"unknown_import", "unknown_import.wat",
                    "ERROR! Can't instantiate module! unknown import: `env::missing` has not been defined\""},
        FailureCase{"trap", "unreachable.wat",
                    "ERROR! Invocation of function '_start' failed! Wasm Trap returned! error while executing at wasm "
                    "backtrace:\\n    0:"}),
    [](const auto &info) { return std::string(info.param.name); });

// Entries other than `_start`, and imports the host lacks made to trap.
struct EntryCase {
  const char *name;
  const char *module;
  // Null selects `_start`, as default_start shows by printing \"bye\".
  const char *entry;
  bool trap_unknown_imports;
  int rc;
  std::string output_or_error;  // the output, or the start of the quoted error
};
void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

class RunEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RunEntry, CallsTheNamedExport) {
  const auto &c = GetParam();
  auto config = config_for(kFixtures + "/" + c.module, std::string("DIR(entry-") + c.name + ")");
  ASSERT_EQ(wasm_config_entry_set(config.c_str(), c.entry), 0);
  // Set in every case, false included, so no case depends on the default.
  ASSERT_EQ(wasm_config_unknown_imports_trap_set(config.c_str(), c.trap_unknown_imports), 0);
  auto ctx = new_ctx(config);
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, c.rc) << r.err;
  // A success must match the output exactly and leaves a context to deallocate. A failure is
  // matched by prefix only, and its context is already gone.
  if (c.rc == 0) {
    EXPECT_EQ(r.output, c.output_or_error);
    wasm_executionctx_deallocate(ctx.c_str());
  } else {
    std::string start = "ERROR! C-API: Can't run Wasm execution context '" + ctx + "'! \"" + c.output_or_error;
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  }
}

// reactor.wat prints \"init\" before the chosen entry runs, so `run` yields \"init\\nrun\\n\" and
// `quiet` only \"init\\n\". An entry may return nothing or an i32: `fail` returns 7, which is
// reported as an exit status and fails the run, while an i64 result is refused as a type mismatch.
// With trap_unknown_imports false an undefined import stops instantiation; with true it fails only
// when called, so `run` succeeds and `ask_host` traps.
INSTANTIATE_TEST_SUITE_P(
    Exports, RunEntry,
    ::testing::Values(
        EntryCase{"after_initialize", "reactor.wat", "run", true, 0, "init\nrun\n"},
        EntryCase{"no_result", "reactor.wat", "quiet", true, 0, "init\n"},
        EntryCase{"no_initialize", "no_start.wat", "main", false, 0, ""},
        EntryCase{"default_start", "exit0.wat", nullptr, false, 0, "bye"},
        EntryCase{"status_result", "reactor.wat", "fail", true, -1,
                  "ERROR! Invocation of function 'fail' failed! Exited with i32 exit status 7\""},
        EntryCase{"unknown_import_refused", "reactor.wat", "run", false, -1,
                  "ERROR! Can't instantiate module! unknown import: `host::call` has not been defined\""},
        EntryCase{"unknown_import_called", "reactor.wat", "ask_host", true, -1,
                  "ERROR! Invocation of function 'ask_host' failed! Wasm Trap returned! "},
        EntryCase{"missing", "reactor.wat", "missing", true, -1,
                  "ERROR! Can't get typed function 'missing' from instance! failed to find function export "
                  "`missing`\""},
        EntryCase{"parameter", "reactor.wat", "takes_param", true, -1,
                  "ERROR! Can't get typed function 'takes_param' from instance! type mismatch"},
        EntryCase{"wide_result", "reactor.wat", "returns_i64", true, -1,
                  "ERROR! Can't get typed function 'returns_i64' from instance! type mismatch"},
        EntryCase{"reactor_without_entry", "reactor.wat", "", true, -1,
                  "ERROR! Can't get typed function '_start' from instance! failed to find function export "
                  "`_start`\""},
        EntryCase{"unknown_import_not_called", "unknown_import.wat", nullptr, true, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Run, ExitStatusIsNamedAndTrapsShowWhereTheyHappened) {
  auto exit3 = new_ctx(config_for(kFixtures + "/exit3.wat", "DIR(exit3-status)"));
  RunResult r = run(exit3);
  EXPECT_NE(r.err.find("exit status 3"), std::string::npos) << r.err;
  // Holds because run() copies output only after a success.
  EXPECT_EQ(r.output, "");

  auto trap = new_ctx(config_for(kFixtures + "/unreachable.wat", "DIR(trap-where)"));
  r = run(trap);
  // The backtrace must name the function `inner`, followed by an escaped line break, so the frame
  // is found by its name and not just by an offset.
  EXPECT_NE(r.err.find("!inner\\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wasm `unreachable` instruction executed"), std::string::npos) << r.err;
}

TEST(Run, UnknownIdIsReported) {
  RunResult r = run("ABSENT00");
  EXPECT_EQ(r.rc, -1);
  // The id appears three times: once in the outer line built by run_line, and twice in the quoted
  // error, which repeats the \"Can't run\" text before giving the reason.
  EXPECT_EQ(r.err, run_line("ABSENT00",
                            "\"Can't run Wasm execution context 'ABSENT00'! Wasm execution context 'ABSENT00' not "
                            "found!\""));
}

// Output builds up in the context: the second run returns the first run's text followed by its
// own, so it must equal once + once. Stdin starts over for each run, so \"in\" shows up both
// times. The first argument is the module's file name, which comes without being configured.
TEST(Run, RunningTwiceReturnsBothRunsOutputAndRereadsStdin) {
  std::string module = kGuests + "/args_echo.wasm";
  auto config = config_for(module, "DIR(twice-run)");
  ASSERT_EQ(wasm_config_arg_add(config.c_str(), "-q"), 0);
  ASSERT_EQ(wasm_config_arg_add(config.c_str(), "x"), 0);
  auto ctx = new_ctx(config);
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "in\n", 3), 0);
  const std::string once = "arg args_echo.wasm\narg -q\narg x\nin\n";
  EXPECT_EQ(run(ctx).output, once);
  EXPECT_EQ(run(ctx).output, once + once);
  wasm_executionctx_deallocate(ctx.c_str());
}

// Runs reuse a pooled slot: each still finds the memory the module declares,
// not what the run before wrote, below and beyond the part kept mapped.
TEST(Run, EachRunStartsFromTheModulesOwnMemory) {
  auto config = config_for(kFixtures + "/dirty_memory.wat", "DIR(dirty-memory)");
  // The configuration is shared but each round gets a new context, so any leftover would have to
  // come from the reused memory and not from the context. The result code carries the verdict; the
  // output is not compared.
  for (int i = 0; i < 4; ++i) {
    auto ctx = new_ctx(config);
    RunResult r = run(ctx);
    ASSERT_EQ(r.rc, 0) << "run " << i << ": " << r.err;
    wasm_executionctx_deallocate(ctx.c_str());
  }
}

TEST(Run, ConfiguredArgsEnvAndStdinReachTheGuest) {
  std::string module = kGuests + "/env_stdin_echo.wasm";
  auto config = config_for(module, "DIR(env-echo)");
  ASSERT_EQ(wasm_config_env_add(config.c_str(), "A", "1"), 0);
  // Adding A again does not replace the first value: the guest sees both entries, in the order
  // they were added. Variables of the configuration come before those of the context.
  ASSERT_EQ(wasm_config_env_add(config.c_str(), "A", "two words"), 0);
  ASSERT_EQ(wasm_config_env_add(config.c_str(), "EMPTY", ""), 0);
  auto ctx = new_ctx(config);
  ASSERT_EQ(wasm_executionctx_env_add(ctx.c_str(), "REQUEST_METHOD", "POST"), 0);
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "name=x", 6), 0);
  const std::string expected = "env A=1\nenv A=two words\nenv EMPTY=\nenv REQUEST_METHOD=POST\nstdin name=x\n";
  EXPECT_EQ(run(ctx).output, expected);
  EXPECT_EQ(run(ctx).output, expected + expected);  // a run leaves the context as it was
  wasm_executionctx_deallocate(ctx.c_str());
}

// Far more variables than a context makes room for at first.
TEST(Run, ManyVariablesReachTheGuestInOrder) {
  std::string module = kGuests + "/env_stdin_echo.wasm";
  auto config = config_for(module, "DIR(env-many)");
  auto ctx = new_ctx(config);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    // Declares two strings. The value is 40 to 46 copies of one letter, so neighbours differ in
    // length and content: for i = 30 it is 42 times 'e', from 30 % 7 = 2 and 30 % 26 = 4.
    std::string name = "HTTP_X_HEADER_" + std::to_string(i), value(40 + i % 7, static_cast<char>('a' + i % 26));
    ASSERT_EQ(wasm_executionctx_env_add(ctx.c_str(), name.c_str(), value.c_str()), 0);
    expected += "env " + name + "=" + value + "\n";
  }
  // No stdin was set, so the guest's last line has nothing after \"stdin \".
  EXPECT_EQ(run(ctx).output, expected + "stdin \n");
  wasm_executionctx_deallocate(ctx.c_str());
}

// A block of variables reaches the guest as the same calls one by one would;
// a malformed one is refused whole, its values never in the message.
TEST(Run, VariablesInOneBlockReachTheGuestInOrder) {
  auto ctx = new_ctx(config_for(kGuests + "/env_stdin_echo.wasm", "DIR(env-block)"));
  ASSERT_EQ(wasm_executionctx_env_add(ctx.c_str(), "FIRST", "1"), 0);
  const char raw[] = "HTTP_COOKIE=a=b; c\0EMPTY=\0QUERY_STRING=\xff\0";
  // sizeof counts the NUL the compiler appends, giving 42 here. Taking 1 away leaves 41 bytes that
  // still end in the NUL written in the literal, which the last entry needs as its terminator.
  const std::string block(raw, sizeof raw - 1);
  ASSERT_EQ(wasm_executionctx_env_block_add(ctx.c_str(), block.data(), block.size()), 0);
  // An empty block is accepted even with a null pointer, and adds nothing.
  EXPECT_EQ(wasm_executionctx_env_block_add(ctx.c_str(), nullptr, 0), 0);
  // An entry is split at its first '=', so the cookie keeps the second one in its value. FIRST,
  // added by a single call, stays ahead of the block's entries.
  EXPECT_EQ(run(ctx).output, "env FIRST=1\nenv HTTP_COOKIE=a=b; c\nenv EMPTY=\nenv QUERY_STRING=\xff\nstdin \n");
  wasm_executionctx_deallocate(ctx.c_str());
}

struct BadBlock {
  const char *name;
  // A std::string with an explicit length, because the blocks contain NUL bytes that would cut a
  // plain C string short.
  std::string block;
  const char *cause;
};
void PrintTo(const BadBlock &c, std::ostream *os) { *os << c.name; }

class EnvBlockRefused : public ::testing::TestWithParam<BadBlock> {};

TEST_P(EnvBlockRefused, NothingIsAddedAndNoValueIsShown) {
  const auto &c = GetParam();
  auto ctx = new_ctx(config_for(kGuests + "/env_stdin_echo.wasm", std::string("DIR(env-bad-") + c.name + ")"));
  std::string err = stderr_of([&] {
    EXPECT_EQ(wasm_executionctx_env_block_add(ctx.c_str(), c.block.data(), c.block.size()), -1);
  });
  // Comparing the whole line shows that the message gives the entry's position and no part of its
  // content.
  EXPECT_EQ(err, "ERROR! C-API: Couldn't add env block for Wasm execution context \"" + ctx + "\": " + c.cause + "\n");
  EXPECT_EQ(err.find("secret"), std::string::npos);
  // The context stays usable after the refusal, and no env line appears. For no_equals and
  // empty_entry this means that the valid A=1 in front of the bad entry was dropped as well.
  EXPECT_EQ(run(ctx).output, "stdin \n");
  wasm_executionctx_deallocate(ctx.c_str());
}

// Entries are counted from 1. The length 8 in unterminated covers just the letters of A=secret and
// leaves out the literal's own NUL, while the other lengths include the NULs that are written out:
// A=1, NUL, secret, NUL makes 11.
INSTANTIATE_TEST_SUITE_P(
    Blocks, EnvBlockRefused,
    ::testing::Values(BadBlock{"unterminated", std::string("A=secret", 8), "the block does not end with a NUL byte"},
                      BadBlock{"no_equals", std::string("A=1\0secret\0", 11), "entry 2 is not NAME=VALUE"},
                      BadBlock{"empty_name", std::string("=secret\0", 8), "entry 1 is not NAME=VALUE"},
                      BadBlock{"empty_entry", std::string("A=1\0\0", 5), "entry 2 is not NAME=VALUE"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Run, EnvironmentValuesReachTheGuestAsBytesAndNeverStderr) {
  // Latin-1, a lone continuation byte, a truncated sequence, every high byte.
  std::string high;
  // The counter is an int because an unsigned char could never exceed 0xFF and the loop would not
  // end. It adds 128 bytes, none of them NUL, so c_str() passes the string on whole.
  for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
  // The literal is split after \\x80 because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::string values[] = {"Ren\xe9", "a\x80" "b", "\xe2\x82", high};
  std::string module = kGuests + "/env_stdin_echo.wasm";
  auto config = config_for(module, "DIR(env-bytes)");
  std::string err = stderr_of([&] { EXPECT_EQ(wasm_config_env_add(config.c_str(), "FROM_CONFIG", values[0].c_str()), 0); });
  auto ctx = new_ctx(config);
  std::string expected = "env FROM_CONFIG=" + values[0] + "\n";
  for (std::size_t i = 0; i < std::size(values); ++i) {
    std::string name = "V" + std::to_string(i);
    // What each call prints is appended to err, so a complaint about any single value shows up in
    // the check at the end.
    err += stderr_of([&] { EXPECT_EQ(wasm_executionctx_env_add(ctx.c_str(), name.c_str(), values[i].c_str()), 0); });
    expected += "env " + name + "=" + values[i] + "\n";
  }
  EXPECT_EQ(run(ctx).output, expected + "stdin \n");
  EXPECT_EQ(err, "");
  wasm_executionctx_deallocate(ctx.c_str());
}

// The first case has a missing directory in both lists, and the error carries no mapping text, so
// plain directories are opened before mapped ones. In the last case the plain directory opens and
// the mapped one fails, which adds the guest path to the message. The numbers 2 and 20 are the
// Linux codes ENOENT and ENOTDIR.
TEST(Run, DirectoriesThatCantBeOpened) {
  TempDir dir;
  std::string file = dir.write("plain.txt", "x");
  std::string missing = dir.file("missing");
  std::string module = kFixtures + "/empty_start.wat";
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> mapdirs;
    std::string error;
  } cases[] = {
      {{missing}, {{"/m", missing}},
       "ERROR! Failed to open host directory '" + missing + "' for preopen! No such file or directory (os error 2)"},
      {{file}, {{"/m", missing}},
       "ERROR! Failed to open host directory '" + file + "' for preopen! Not a directory (os error 20)"},
      {{dir.path().string()}, {{"/guest", missing}},
       "ERROR! Failed to open host directory '" + missing +
           "' for preopen with mapping to '/guest'! No such file or directory (os error 2)"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // The running number gives each case its own configuration, so directories from earlier cases
    // do not carry over.
    std::string config = config_for(module, "DIR(dirs-" + std::to_string(n++) + ")");
    for (const auto &d : c.dirs) ASSERT_EQ(wasm_config_dir_add(config.c_str(), d.c_str()), 0);
    for (const auto &[g, h] : c.mapdirs) ASSERT_EQ(wasm_config_mapdir_add(config.c_str(), g.c_str(), h.c_str()), 0);
    auto ctx = new_ctx(config);
    RunResult r = run(ctx);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, run_line(ctx, "\"ERROR! Couldn't build WASI Context for '" + config + "'! " + c.error + "\""));
  }
}

TEST(Run, DirectoriesThatExposeTheProcessOrCompiledCodeAreRefused) {
  namespace fs = std::filesystem;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string cache = dir.file("cache");
  ASSERT_EQ(wasm_module_cache_dir_set(cache.c_str()), 0);
  // create_directory makes a single level and throws if the parent is absent, so the cache
  // directory must already exist at this point, after the call that set it.
  fs::create_directory(cache + "/user-1");
  fs::create_directory(dir.file("data"));
  // The link has a name unrelated to the cache, so its case passes only if the path is resolved
  // before it is compared.
  fs::create_directory_symlink(cache, dir.file("link"));
  const std::string proc = "It would let the module reach /proc, and through it the memory of this process";
  const std::string code = "`" + cache + "`, the directory of compiled modules, which no module may reach";
  // Pairs a host path with the reason for refusing it; an empty reason means that the run must
  // succeed. The cache is guarded from three sides: a directory above it, the directory itself and
  // one inside it. `data` lies next to the cache under the same parent and stays allowed. \"/\" is
  // refused because /proc can be reached from it.
  const std::pair<std::string, std::string> cases[] = {
      {"/", proc},
      {"/proc/self", proc},
      {dir.path().string(), "It holds " + code},
      {cache, "It is " + code},
      {dir.file("link"), "It is " + code},
      {cache + "/user-1", "It lies inside " + code},
      {dir.file("data"), ""},
  };
  std::string module = kFixtures + "/empty_start.wat";
  int n = 0;
  for (const auto &[host, error] : cases) {
    std::string config = config_for(module, "DIR(guarded-" + std::to_string(n++) + ")");
    ASSERT_EQ(wasm_config_mapdir_add(config.c_str(), "/d", host.c_str()), 0);
    auto ctx = new_ctx(config);
    RunResult r = run(ctx);
    if (error.empty()) {
      EXPECT_EQ(r.rc, 0) << r.err;
      wasm_executionctx_deallocate(ctx.c_str());
      continue;
    }
    EXPECT_EQ(r.rc, -1) << host;
    // The message shows the host path as it was configured, so the link appears under its own name
    // while the reason names the cache it leads to.
    EXPECT_EQ(r.err, run_line(ctx, "\"ERROR! Couldn't build WASI Context for '" + config +
                                       "'! ERROR! Failed to open host directory '" + host +
                                       "' for preopen with mapping to '/d'! " + error + "\""));
  }
  ASSERT_EQ(wasm_module_cache_dir_set(""), 0);
}

TEST(Run, TwoThreadsRunTheSameModule) {
  std::string module = kGuests + "/args_echo.wasm";
  auto config = config_for(module, "DIR(threads)");
  // Sized before the threads start and not resized later. Each thread writes only to its own
  // element, so no lock is needed, and the elements are read after both joins.
  std::vector<std::string> outputs(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // Each round creates, runs and destroys its own context, so the threads share just the
      // configuration and the module, and output does not build up between rounds.
      for (int i = 0; i < 50; ++i) {
        const char *id = wasm_executionctx_create_from_config(config.c_str());
        std::string input = "thread " + std::to_string(t) + "\n";
        wasm_executionctx_stdin_set(id, input.data(), input.size());
        const char *out = nullptr;
        uint32_t len = 0;
        if (wasm_executionctx_run(id, &out, &len) == 0) {
          outputs[t] = std::string(out, len);
          wasm_return_const_char_ownership(out);
        }
        wasm_executionctx_deallocate(id);
        // The id string belongs to the library and has to outlive the deallocate call that uses
        // it, so it is returned last.
        wasm_return_const_char_ownership(id);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(outputs[0], "arg args_echo.wasm\nthread 0\n");
  EXPECT_EQ(outputs[1], "arg args_echo.wasm\nthread 1\n");
}

}  // namespace

namespace {

// Go's wasip1 runtime ends every program with proc_exit(0) and sleeps
// through poll_oneoff.
TEST(Run, GoGuestEndsWithProcExitZero) {
#ifndef CORVANE_GO_GUEST
  GTEST_SKIP() << "Go is not installed: no Go guest was built";
#else
  TempDir data;
  data.write("greeting.txt", "hi");
  auto config = config_for(CORVANE_GO_GUEST, "DIR(go)");
  ASSERT_EQ(wasm_config_arg_add(config.c_str(), "-x"), 0);
  ASSERT_EQ(wasm_config_env_add(config.c_str(), "A", "1"), 0);
  ASSERT_EQ(wasm_config_mapdir_add(config.c_str(), "/data", data.path().c_str()), 0);
  auto ctx = new_ctx(config);
  ASSERT_EQ(wasm_executionctx_stdin_set(ctx.c_str(), "line\n", 5), 0);
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, 0) << r.err;
  // The runtime's proc_exit(0) must count as success, with the output kept up to the final
  // \"done\".
  EXPECT_EQ(r.output,
            "args: [go_guest.wasm -x]\nenv: [A=1]\nstdin: \"line\\n\"\nfile: \"hi\" <nil>\ndone\n");
  EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
#endif
}

// os.Root opens its directory with Go's rights, which leave the size right to
// the files, and writes with O_CREATE|O_TRUNC: a new file, then a shorter one.
TEST(Run, GoGuestWritesThroughRoot) {
#ifndef CORVANE_GO_GUEST
  GTEST_SKIP() << "Go is not installed: no Go guest was built";
#else
  TempDir data;
  auto config = config_for(CORVANE_GO_GUEST, "DIR(go-root)");
  ASSERT_EQ(wasm_config_arg_add(config.c_str(), "root"), 0);
  ASSERT_EQ(wasm_config_mapdir_add(config.c_str(), "/data", data.path().c_str()), 0);
  auto ctx = new_ctx(config);
  RunResult r = run(ctx);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.output, "root: \"second\\n\" <nil>\n");
  // Reads the file on the host side once the run is over, so the check does not rest on the
  // guest's own report of what it wrote.
  std::ifstream written(data.file("out.txt"));
  // The stream buffer iterators keep the final newline, which formatted reading would skip. Bytes
  // left over from the longer first write would follow \"second\" and fail the comparison; a file
  // that does not exist reads as empty.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "second\n");
  EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
#endif
}

}  // namespace
