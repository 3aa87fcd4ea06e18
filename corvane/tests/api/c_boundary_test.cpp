// The frame shared by the exported functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "corvane.h"
#include "stderr_capture.h"

namespace {

TEST(CBoundary, ReleasingNullDoesNothing) {
  EXPECT_EQ(stderr_of([] { wasm_return_const_char_ownership(nullptr); }), "");
}

TEST(CBoundary, ReturnedTextsAreFreedWhole) {
  // The returned id is an ordinary C allocation released through the library.
  ASSERT_EQ(wasm_config_create("DIR(release)"), 0);
  const char *id = wasm_executionctx_create_from_config("DIR(release)");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::strlen(id), 8u);
  EXPECT_EQ(wasm_executionctx_deallocate(id), 0);
  wasm_return_const_char_ownership(id);
}

TEST(CBoundary, StatusResultsAreZeroOrMinusOne) {
  stderr_of([] {
    EXPECT_EQ(wasm_config_create(nullptr), -1);
    EXPECT_EQ(wasm_config_create("DIR(status)"), 0);
    EXPECT_EQ(wasm_config_arg_add("DIR(no-such)", "x"), -1);
    EXPECT_EQ(wasm_executionctx_deallocate("nope"), -1);
  });
}

// The latest failure's message, as the caller's thread saw it.
std::string last_error() {
  const char *text = wasm_last_error_get();
  if (text == nullptr) return "<none>";
  std::string copy = text;
  wasm_return_const_char_ownership(text);
  return copy;
}

TEST(CBoundary, LastErrorIsTheThreadsLatestFailureLine) {
  std::string fresh;
  std::thread([&] { fresh = last_error(); }).join();
  EXPECT_EQ(fresh, "<none>");

  std::string err = stderr_of([] { EXPECT_EQ(wasm_config_arg_add("DIR(no-such-last)", "x"), -1); });
  EXPECT_EQ("ERROR! C-API: " + last_error() + "\n", err);
  // A later success leaves it; another thread's failure does not touch it.
  ASSERT_EQ(stderr_of([] { EXPECT_EQ(wasm_config_create("DIR(last-ok)"), 0); }), "");
  std::thread([] { stderr_of([] { wasm_executionctx_deallocate("OTHER000"); }); }).join();
  EXPECT_EQ("ERROR! C-API: " + last_error() + "\n", err);
  // Values stay withheld here too.
  stderr_of([] { EXPECT_EQ(wasm_executionctx_env_add("ABSENT00", "NAME", "secret-value"), -1); });
  EXPECT_EQ(last_error().find("secret-value"), std::string::npos);
  EXPECT_NE(last_error().find("NAME"), std::string::npos);
}

}  // namespace
