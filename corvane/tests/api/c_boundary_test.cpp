// The frame shared by the exported functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace
