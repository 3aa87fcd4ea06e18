// A guest that passes random and out-of-range pointers, lengths, descriptors
// and flags to every host function only ever gets errno values back.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "harness.h"

using namespace wasi_test;
namespace fs = std::filesystem;

TEST(HostileArgs, EveryCallAnswersWithAnErrnoAndTheHostSurvives) {
  TempDir top;
  const fs::path root = top.path() / "root";
  fs::create_directories(root / "d");
  write_file((root / "f").string(), "0123456789");
  fs::create_symlink("f", root / "l");
  write_file(top.file("canary"), "canary");

  wasi::WasiCtxBuilder builder;
  builder.set_stdin(stdin_of("in"));
  ASSERT_TRUE(builder.push_arg("hostile_args").ok());
  ASSERT_TRUE(builder.push_env("K", "V").ok());
  preopen(builder, root.string(), "/root");
  Outcome r = run_guest("hostile_args", builder);

  // The guest exits 1 if any call came back with something not an errno.
  EXPECT_EQ(r.trap, "");
  EXPECT_FALSE(r.exit_status.has_value());
  std::set<std::string> siblings;
  for (const auto &e : fs::directory_iterator(top.path())) siblings.insert(e.path().filename().string());
  EXPECT_EQ(siblings, (std::set<std::string>{"root", "canary"}));
  EXPECT_EQ(read_file(top.file("canary")), "canary");
}
