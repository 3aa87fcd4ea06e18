// The library's own lines, handed to a caller's handler instead of standard
// error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// Checks that lines the library would print to standard error reach a registered handler instead,
// and go back to standard error once it is unset. The handler files each line into a Lines object
// passed as its data pointer, and the test compares the entries by position, so the order of the
// failing calls is part of the expectation.
struct Lines {
  std::vector<std::pair<int, std::string>> got;
  std::thread::id thread;
};

void collect(void *data, int level, const char *line, size_t length) {
  auto *lines = static_cast<Lines *>(data);
  // The length excludes the terminator, yet the line must still be usable as a C string.
  EXPECT_EQ(line[length], '\0');
  lines->got.emplace_back(level, std::string(line, length));
  lines->thread = std::this_thread::get_id();
}

TEST(MessageHandler, ReceivesFailureConversionAndWarningLinesInsteadOfStandardError) {
  TempDir dir;
  const std::string open_dir = dir.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (022 turns 0777 into 0755), so chmod sets it again in full.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string module = dir.file("m.wat");
  {
    FILE *f = std::fopen(module.c_str(), "w");
    std::fputs("(module (func (export \"_start\")))", f);
    std::fclose(f);
  }

  Lines lines;
  std::string err = stderr_of([&] {
    wasm_message_handler_set(collect, &lines);
    EXPECT_EQ(tessaro_module_load("/nonexistent/m.wasm"), -1);
    EXPECT_EQ(wasm_config_create("a\xff"), -1);
    EXPECT_EQ(wasm_module_cache_dir_set(open_dir.c_str()), 0);
    EXPECT_EQ(tessaro_module_load(module.c_str()), 0);
    EXPECT_EQ(wasm_module_cache_dir_set(""), 0);
    // The handler holds a pointer to the local `lines`, so it is unset before that goes away.
    wasm_message_handler_set(nullptr, nullptr);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(lines.thread, std::this_thread::get_id());
  // One entry from the missing file, two from the undecodable id and one cache warning; the
  // indexing below relies on all four.
  ASSERT_EQ(lines.got.size(), 4u);
  EXPECT_EQ(lines.got[0], std::make_pair(WASM_MESSAGE_ERROR, std::string("ERROR! C-API: Couldn't load Wasm module at "
                                                                          "\"/nonexistent/m.wasm\": Can't find path: "
                                                                          "/nonexistent/m.wasm")));
  EXPECT_EQ(lines.got[1].first, WASM_MESSAGE_ERROR);
  EXPECT_EQ(lines.got[1].second.rfind("ERROR: Can't parse '\"a\\xff\"' due to UTF-8 encoding error!", 0), 0u)
      << lines.got[1].second;
  EXPECT_EQ(lines.got[2].second.rfind("ERROR! C-API: Couldn't create Wasm Config \"\"", 0), 0u);
  EXPECT_EQ(lines.got[3].first, WASM_MESSAGE_WARNING);
  EXPECT_EQ(lines.got[3].second.rfind("WARNING! Module cache: not using", 0), 0u) << lines.got[3].second;

  // Reset: the process's standard error again.
  err = stderr_of([&] { EXPECT_EQ(tessaro_module_load("/nonexistent/n.wasm"), -1); });
  EXPECT_EQ(err, "ERROR! C-API: Couldn't load Wasm module at \"/nonexistent/n.wasm\": Can't find path: "
                 "/nonexistent/n.wasm\n");
  EXPECT_EQ(lines.got.size(), 4u);
}

}  // namespace
