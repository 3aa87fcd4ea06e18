/*
 * Checks on literal strings how normalize_path cleans a path and which name last_normal_component
 * picks from it, down to the empty path.
 */
#include <gtest/gtest.h>

#include "registry/config.h"
#include "registry/path_rules.h"

namespace corvane {
namespace {

TEST(NormalizePath, LexicalRules) {
  // A ".." that nothing cancels stays in a relative path but vanishes at the root: "a/../../b"
  // gives "../b", "/../x" gives "/x".
  const std::pair<const char *, const char *> cases[] = {
      {"/a/./b//../c/", "/a/c"}, {"a/../../b", "../b"}, {"/../x", "/x"}, {"", "."},
      {"./", "."},               {".", "."},            {"/", "/"},       {"./a/./b/.", "a/b"},
      {"../../x", "../../x"},    {"a/..", "."},         {"//x//y", "/x/y"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(PathRules, LastNormalComponent) {
  EXPECT_EQ(last_normal_component("/srv/mods/hello.wasm").value_or("-"), "hello.wasm");
  EXPECT_EQ(last_normal_component("hello.wasm/").value_or("-"), "hello.wasm");
  EXPECT_EQ(last_normal_component("dir/x.wasm/.").value_or("-"), "x.wasm");
  EXPECT_FALSE(last_normal_component("/srv/.."));
  EXPECT_FALSE(last_normal_component("/"));
  EXPECT_FALSE(last_normal_component(""));
}

}  // namespace
}  // namespace corvane
