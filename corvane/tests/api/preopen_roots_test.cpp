// Configurations whose preopened directories are bounded by roots, and the
// removal of configurations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane.h"
#include "contexts.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// Checks that a configuration with a preopen root only runs when its directories lie beneath that
// root, and that removing a configuration leaves its existing contexts usable. Each test builds a
// configuration around a fixture guest, makes a context from it and runs that. The root check
// shows up in the run's result, not in the calls that add directories.
const std::string kFixtures = CORVANE_FIXTURE_DIR;

struct RootCase {
  const char *name;
  const char *dir;      // relative to the test directory
  bool mapped;          // WasmMapDir rather than WasmDir
  const char *failure;  // end of the run's failure line, or "" when it runs
};
// Names the case in test output instead of dumping the struct.
void PrintTo(const RootCase &c, std::ostream *os) { *os << c.name; }

class PreopenRoots : public ::testing::TestWithParam<RootCase> {};

// The tree: root/ (the bound) with inside/, a relative link in/ to inside/,
// a link out/ to outside/, and outside/ beside root/. (An absolute link
// counts as leaving, wherever it points.)
TEST_P(PreopenRoots, OpenOnlyBeneathWithoutLeaving) {
  const RootCase &c = GetParam();
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "root/inside");
  std::filesystem::create_directories(tmp.path() / "outside");
  // The relative target is resolved from the link's own directory, root/, so it stays beneath the
  // bound.
  std::filesystem::create_directory_symlink("inside", tmp.path() / "root/in");
  std::filesystem::create_directory_symlink(tmp.path() / "outside", tmp.path() / "root/out");
  std::string config = config_for(kFixtures + "/empty_start.wat", std::string("DIR(roots-") + c.name + ")");
  // The trailing slash is deliberate input: a root written this way must bound the same tree.
  ASSERT_EQ(wasm_config_preopen_root_add(config.c_str(), (tmp.file("root") + "/").c_str()), 0);
  std::string dir = tmp.file(c.dir);
  // Adding is expected to succeed even for a directory outside the root; the refusal comes when
  // the context runs.
  ASSERT_EQ(c.mapped ? wasm_config_mapdir_add(config.c_str(), "/m", dir.c_str())
                     : wasm_config_dir_add(config.c_str(), dir.c_str()),
            0);
  std::string ctx = new_ctx(config);
  const char *out = nullptr;
  uint32_t len = 0;
  int rc = 0;
  std::string err = stderr_of([&] { rc = wasm_executionctx_run(ctx.c_str(), &out, &len); });
  if (*c.failure == '\0') {
    ASSERT_EQ(rc, 0) << err;
    // Output and context exist only after a successful run, so the failing branch releases
    // neither.
    wasm_return_const_char_ownership(out);
    EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find(c.failure), std::string::npos) << err;
  }
}

// `dotdot_out` begins with the root's text but resolves beside it, and must get the same message
// as `beside`. `link_out` lies beneath by name and is refused for where the link leads. `missing`
// passes the bound and fails only because nothing is there.
INSTANTIATE_TEST_SUITE_P(
    Dirs, PreopenRoots,
    ::testing::Values(RootCase{"root_itself", "root", false, ""},
                      RootCase{"beneath", "root/inside", true, ""},
                      RootCase{"link_that_stays_inside", "root/in", false, ""},
                      RootCase{"link_out", "root/out", false, "leads out of `"},
                      RootCase{"dotdot_out", "root/../outside", true, "is not beneath a directory"},
                      RootCase{"beside", "outside", false, "is not beneath a directory"},
                      RootCase{"missing", "root/none", false, "No such file or directory"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PreopenRootsSetting, RelativeRootIsRefused) {
  std::string config = config_for(kFixtures + "/empty_start.wat", "DIR(roots-relative)");
  // The missing leading slash makes the root relative, so it is refused when added, before there
  // is a run.
  std::string err = stderr_of([&] { EXPECT_EQ(wasm_config_preopen_root_add(config.c_str(), "srv/www"), -1); });
  EXPECT_EQ(err, "ERROR! C-API: Couldn't add preopen root \"srv/www\" for Wasm config \"DIR(roots-relative)\": "
                 "a directory that bounds preopens must be absolute\n");
}

TEST(ConfigRemove, RemovedConfigIsGoneAndItsContextsStay) {
  std::string config = config_for(kFixtures + "/empty_start.wat", "DIR(removed)");
  // The context has to be made before the removal, since its configuration can't be named
  // afterwards.
  std::string ctx = new_ctx(config);
  ASSERT_EQ(wasm_config_remove(config.c_str()), 0);
  std::string err = stderr_of([&] {
    // Both changing the configuration and removing it a second time must fail; only the removal's
    // message is compared below.
    EXPECT_EQ(wasm_config_arg_add(config.c_str(), "x"), -1);
    EXPECT_EQ(wasm_config_remove(config.c_str()), -1);
  });
  EXPECT_NE(err.find("Couldn't remove Wasm config \"DIR(removed)\": Wasm config 'DIR(removed)' not created previously!"),
            std::string::npos)
      << err;
  const char *out = nullptr;
  uint32_t len = 0;
  // The context still runs and deallocates normally although its configuration is gone.
  ASSERT_EQ(wasm_executionctx_run(ctx.c_str(), &out, &len), 0);
  wasm_return_const_char_ownership(out);
  EXPECT_EQ(wasm_executionctx_deallocate(ctx.c_str()), 0);
}

}  // namespace
