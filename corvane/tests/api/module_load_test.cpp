// Loading module files through tessaro_module_load.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// Checks what loading a module file reports and what it leaves registered under the path's text.
// Tests call tessaro_module_load inside stderr_of and compare the return code with the exact line
// printed, then often name the path in a configuration to see whether an entry exists. The later
// tests repeat a load through load_once to tell a fresh failure from a remembered one, which
// depends on the file staying unchanged between the two calls.
const std::string kWat = "(module (func (export \"_start\")))";
// Ends inside the opening quote, so a test appends the path and then the closing quote; an empty
// path gives `""`.
const std::string kLoadLine = "ERROR! C-API: Couldn't load Wasm module at \"";

struct LoadCase {
  const char *name;
  std::string bytes;        // file content
  std::string error_after;  // the engine's message after "Can't load module from `P`! ", P replaced
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

// Puts the path in place of each {P}. The search starts over from the front after a replacement,
// so the path must not contain {P} itself or the loop would not end.
std::string fill(std::string text, const std::string &path) {
  for (std::size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, path);
  return text;
}

TEST_P(LoadFailure, PrintsTheLoadLineWithTheEngineMessage) {
  TempDir dir;
  std::string path = dir.write("m.wasm", GetParam().bytes);
  int rc = 0;
  std::string err = stderr_of([&] { rc = tessaro_module_load(path.c_str()); });
  EXPECT_EQ(rc, -1);
  std::string expected_start = kLoadLine + path + "\": Can't load module from `" + path + "`! ";
  // Asserted rather than expected, because the substr below cuts at this prefix's length.
  ASSERT_EQ(err.rfind(expected_start, 0), 0u) << err;
  std::string rest = err.substr(expected_start.size());
  // Only the start of the engine's message is compared, as it goes on with source excerpts; an
  // empty error_after therefore accepts whatever follows.
  EXPECT_EQ(rest.rfind(fill(GetParam().error_after, path), 0), 0u) << rest;
  EXPECT_EQ(err.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailure,
    ::testing::Values(
        LoadCase{"NotUtf8", std::string("\xff\xfe(module)", 10),
                 "failed to parse `{P}`: input bytes aren't valid utf-8\n"},
        LoadCase{"TextDoesNotParse", "(module\n  (func (export \"_start\")\n", "expected `)`\n     --> {P}:3:1"},
        LoadCase{"InvalidBinary", std::string("\0asm\x02\0\0\0", 8), ""},
        LoadCase{"EmptyFile", "", "expected at least one module field\n     --> {P}:1:1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ModuleLoad, NullAndEmptyPathsCantBeFound) {
  // The cast gives both list elements the type const char *; a bare nullptr would make the
  // deduction fail.
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    int rc = 0;
    std::string err = stderr_of([&] { rc = tessaro_module_load(path); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, kLoadLine + "\": Can't find path: \n");
  }
}

TEST(ModuleLoad, UndecodablePathIsReportedThenTreatedAsEmpty) {
  int rc = 0;
  std::string err = stderr_of([&] { rc = tessaro_module_load("a\xff"); });
  EXPECT_EQ(rc, -1);
  // One call prints two lines: the decoding error, then the load failure with an empty path. The
  // `a` at index 0 is valid and 0xff can't start a sequence, hence index 1.
  EXPECT_EQ(err,
            "ERROR: Can't parse '\"a\\xff\"' due to UTF-8 encoding error! invalid utf-8 sequence of 1 bytes from "
            "index 1\n" +
                kLoadLine + "\": Can't find path: \n");
}

TEST(ModuleLoad, DirectoryAndMissingFileCantBeFound) {
  TempDir dir;
  for (std::string path : {dir.path().string(), dir.file("missing.wasm")}) {
    int rc = 0;
    std::string err = stderr_of([&] { rc = tessaro_module_load(path.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, kLoadLine + path + "\": Can't find path: " + path + "\n");
  }
}

TEST(ModuleLoad, FilesThatAreNotRegularAreRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.file("module.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char *kind;
  };
  // Neither may block: nothing ever writes to the FIFO, and the device never ends.
  for (const Case &c : {Case{fifo, "a FIFO"}, Case{"/dev/zero", "a character device"}}) {
    int rc = 0;
    std::string err = stderr_of([&] { rc = tessaro_module_load(c.path.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, kLoadLine + c.path + "\": Can't load module from `" + c.path +
                       "`! not a regular file: the path names " + c.kind + "\n");
  }
}

TEST(ModuleLoad, RelativeAndAbsoluteTextsAreTwoEntries) {
  TempDir dir;
  std::string absolute = dir.write("twice.wat", kWat);
  std::string relative = std::filesystem::relative(absolute).string();
  // Without two different texts the rest would test a single entry twice.
  ASSERT_NE(relative, absolute);
  EXPECT_EQ(tessaro_module_load(absolute.c_str()), 0);
  EXPECT_EQ(tessaro_module_load(relative.c_str()), 0);
  // With the file gone, the settings below can only succeed from what the loads registered.
  std::filesystem::remove(absolute);
  // Both texts are registered: a configuration can name either.
  ASSERT_EQ(wasm_config_create("DIR(two-entries)"), 0);
  EXPECT_EQ(wasm_config_module_set("DIR(two-entries)", absolute.c_str()), 0);
  EXPECT_EQ(wasm_config_module_set("DIR(two-entries)", relative.c_str()), 0);
}

TEST(ModuleLoad, CorrectedFileLoadsAfterAFailure) {
  TempDir dir;
  std::string path = dir.write("fixme.wat", "(module (func");
  std::string err = stderr_of([&] { EXPECT_EQ(tessaro_module_load(path.c_str()), -1); });
  EXPECT_NE(err, "");
  ASSERT_EQ(wasm_config_create("DIR(fixme)"), 0);
  // A path whose only load failed has no entry to set; the printed line doesn't matter here and is
  // dropped.
  stderr_of([&] { EXPECT_EQ(wasm_config_module_set("DIR(fixme)", path.c_str()), -1); });
  dir.write("fixme.wat", kWat);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(tessaro_module_load(path.c_str()), 0); }), "");
  EXPECT_EQ(wasm_config_module_set("DIR(fixme)", path.c_str()), 0);
}

TEST(ModuleLoad, BinaryModuleLoads) {
  TempDir dir;
  // CORVANE_GUEST_DIR has to be a string literal, since it is joined to the file name by literal
  // concatenation.
  std::filesystem::copy_file(CORVANE_GUEST_DIR "/hello.wasm", dir.file("bin.wasm"));
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(tessaro_module_load(dir.file("bin.wasm").c_str()), 0); }), "");
}

TEST(ModuleLoad, ConcurrentLoadsOfSameAndDifferentPaths) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(dir.write(std::string("c").append(std::to_string(i)).append(".wat"), kWat));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread loads all four paths once, starting at its own offset: thread 5 takes 1, 2, 3, 0.
  // Four threads thus begin on the same path while others load different ones, 64 loads in all.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round)
        if (tessaro_module_load(paths[(t + round) % paths.size()].c_str()) != 0) ++failures;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Removed first, so that the settings below have to find registered entries.
  for (const auto &p : paths) std::filesystem::remove(p);
  ASSERT_EQ(wasm_config_create("DIR(concurrent)"), 0);
  for (const auto &p : paths) EXPECT_EQ(wasm_config_module_set("DIR(concurrent)", p.c_str()), 0);
}

}  // namespace

namespace {

struct Attempt {
  int rc;
  std::string err;
  int repeated;
};

Attempt load_once(const std::string &path) {
  Attempt a{0, "", 0};
  a.err = stderr_of([&] { a.rc = tessaro_module_load(path.c_str()); });
  // The call names no path, so it is asked directly after the load it is about.
  a.repeated = wasm_last_error_repeated();
  return a;
}

// A module file that failed is not read again until it changes: the same
// failure comes back at once, without another line, and so does setting it.
TEST(ModuleLoad, AFailureIsReportedOncePerChangeOfTheFile) {
  TempDir dir;
  std::string path = dir.write("broken.wat", "(module\n  (func (export \"_start\")\n");
  // The declarators are initialised from left to right, so the first load has ended before the
  // second begins.
  Attempt first = load_once(path), second = load_once(path);
  EXPECT_EQ(first.rc, -1);
  EXPECT_EQ(first.repeated, 0);
  EXPECT_EQ(first.err.rfind(kLoadLine + path + "\": Can't load module from `", 0), 0u) << first.err;
  // Comparing vectors shows the return code and the repeated flag together when either is wrong.
  EXPECT_EQ((std::vector<int>{second.rc, second.repeated}), (std::vector<int>{-1, 1}));
  EXPECT_EQ(second.err, "");
  const char *cause = wasm_last_error_get();
  ASSERT_NE(cause, nullptr);
  // The stored cause lacks the printed line's prefix and newline, so both are added before
  // comparing.
  EXPECT_EQ("ERROR! C-API: " + std::string(cause) + "\n", first.err);  // the same failure
  wasm_return_const_char_ownership(cause);

  ASSERT_EQ(wasm_config_create("DIR(failed-once)"), 0);
  std::string set_err = stderr_of([&] { EXPECT_EQ(wasm_config_module_set("DIR(failed-once)", path.c_str()), -1); });
  EXPECT_EQ(set_err, "");
  EXPECT_EQ(wasm_last_error_repeated(), 1);

  // Rewritten with the same bytes, it is read again (its times changed).
  dir.write("broken.wat", "(module\n  (func (export \"_start\")\n");
  Attempt touched = load_once(path);
  EXPECT_EQ((std::vector<int>{touched.rc, touched.repeated}), (std::vector<int>{-1, 0}));
  EXPECT_NE(touched.err, "");
  dir.write("broken.wat", kWat);
  EXPECT_EQ(load_once(path).rc, 0);
  // The configuration that was refused this path above accepts it once a load has succeeded.
  EXPECT_EQ(wasm_config_module_set("DIR(failed-once)", path.c_str()), 0);
}

TEST(ModuleLoad, AMissingFileIsReportedOnceUntilItAppears) {
  TempDir dir;
  std::string path = dir.file("later.wat");
  Attempt first = load_once(path), second = load_once(path);
  EXPECT_EQ(first.err, kLoadLine + path + "\": Can't find path: " + path + "\n");
  EXPECT_EQ((std::vector<int>{second.rc, second.repeated}), (std::vector<int>{-1, 1}));
  EXPECT_EQ(second.err, "");
  dir.write("later.wat", kWat);
  EXPECT_EQ(load_once(path).rc, 0);
}

TEST(ModuleLoad, AFileAboveTheSizeLimitIsRefusedUnread) {
  TempDir dir;
  std::string path = dir.file("huge.wasm");
  // 268435457 bytes, one more than the limit of 268435456, so the case sits right on the boundary.
  const off_t size = (off_t{256} << 20) + 1;
  std::filesystem::resize_file(dir.write("huge.wasm", ""), size);  // sparse: nothing to read
  Attempt a = load_once(path);
  EXPECT_EQ(a.rc, -1);
  EXPECT_EQ(a.err, kLoadLine + path + "\": Can't load module from `" + path + "`! the file has " +
                       std::to_string(size) + " bytes, more than the 268435456 a module file may have\n");
}

}  // namespace
