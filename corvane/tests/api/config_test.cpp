// Wasm configurations through the exported functions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// Turns a NULL result into "(null)" so that a table can hold both outcomes as strings. What the
// lookup prints is captured, and is dropped unless the caller passes err.
std::string mapped(const char *config_id, const char *path, std::string *err = nullptr) {
  const char *out = nullptr;
  std::string e = stderr_of([&] { out = wasm_config_get_mapped_path(config_id, path); });
  if (err) *err = e;
  std::string result = out ? out : "(null)";
  // The text is already copied into result, so it can go back now. out may still be NULL here,
  // which the release function accepts.
  wasm_return_const_char_ownership(out);
  return result;
}

// Covers the four calls that append to a configuration. The env line quotes the name but not the
// value "secret", so a changed message that leaks the value fails here.
TEST(Config, AppendingToAMissingConfigFails) {
  struct Case {
    std::function<int()> call;
    std::string line;
  } cases[] = {
      {[] { return wasm_config_arg_add("SVR(www)", "-v"); },
       "ERROR! C-API: Couldn't add arg \"-v\" for Wasm config \"SVR(www)\": Wasm config 'SVR(www)' not created "
       "previously!\n"},
      {[] { return wasm_config_env_add("SVR(www)", "NAME", "secret"); },
       "ERROR! C-API: Couldn't add env \"NAME\" for Wasm config \"SVR(www)\": Wasm config 'SVR(www)' not created "
       "previously!\n"},
      {[] { return wasm_config_dir_add("SVR(www)", "/srv"); },
       "ERROR! C-API: Couldn't add dir \"/srv\" for Wasm config \"SVR(www)\": Wasm config 'SVR(www)' not created "
       "previously!\n"},
      {[] { return wasm_config_mapdir_add("SVR(www)", "/app", "/srv/app"); },
       "ERROR! C-API: Couldn't add mapdir \"/app\" \"/srv/app\" for Wasm config \"SVR(www)\": Wasm config "
       "'SVR(www)' not created previously!\n"},
  };
  for (const auto &c : cases) {
    int rc = 0;
    // Compares all that was printed, so a second line or a missing newline fails as well as a
    // wrong text.
    EXPECT_EQ(stderr_of([&] { rc = c.call(); }), c.line);
    EXPECT_EQ(rc, -1);
  }
  // Nothing was created on the way.
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(wasm_config_arg_add("SVR(www)", "-v"), -1); }).empty(), false);
}

TEST(Config, CreateWithEmptyIdFails) {
  // NULL and the empty string must be treated alike: both are quoted as "" in the message.
  for (const char *id : {static_cast<const char *>(nullptr), ""}) {
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = wasm_config_create(id); }),
              "ERROR! C-API: Couldn't create Wasm Config \"\": ERROR! Can't create WasmConfig for an empty "
              "config_id!\n");
    EXPECT_EQ(rc, -1);
  }
  // No record under the empty id.
  std::string err = stderr_of([] { wasm_config_arg_add("", "x"); });
  EXPECT_EQ(err, "ERROR! C-API: Couldn't add arg \"x\" for Wasm config \"\": Wasm config '' not created previously!\n");
}

// Gives each test two loaded modules that differ only in path, the key by which a configuration
// names its module. Both export an empty _start, so a run of either returns 0 with no output.
class ConfigWithModules : public ::testing::Test {
 protected:
  void SetUp() override {
    first = dir.write("first.wat", "(module (func (export \"_start\")))");
    second = dir.write("second.wat", "(module (func (export \"_start\")))");
    // Loading has to come before wasm_config_module_set, which refuses a path that is not loaded.
    ASSERT_EQ(tessaro_module_load(first.c_str()), 0);
    ASSERT_EQ(tessaro_module_load(second.c_str()), 0);
  }
  TempDir dir;
  std::string first, second;
};

TEST_F(ConfigWithModules, ModuleSetOnAMissingConfigNamesTheConfig) {
  // One path is loaded and the other does not exist, yet both must give the message about the
  // missing configuration. The configuration is thus looked up before the module.
  for (std::string module : {first, std::string("/no/such/module.wasm")}) {
    int rc = 0;
    std::string err = stderr_of([&] { rc = wasm_config_module_set("DIR(absent)", module.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "ERROR! C-API: Couldn't set Wasm module \"" + module +
                       "\" for Wasm Config \"DIR(absent)\": Wasm config 'DIR(absent)' not found while setting module '" +
                       module + "'\n");
  }
}

TEST_F(ConfigWithModules, FailedSecondModuleSetKeepsTheFirst) {
  ASSERT_EQ(wasm_config_create("DIR(keep)"), 0);
  EXPECT_EQ(wasm_config_module_set("DIR(keep)", first.c_str()), 0);
  EXPECT_EQ(wasm_config_module_set("DIR(keep)", second.c_str()), 0);
  std::string err = stderr_of([] { EXPECT_EQ(wasm_config_module_set("DIR(keep)", "/not/loaded.wasm"), -1); });
  EXPECT_EQ(err,
            "ERROR! C-API: Couldn't set Wasm module \"/not/loaded.wasm\" for Wasm Config \"DIR(keep)\": Wasm module "
            "'/not/loaded.wasm' not loaded previously while setting to Wasm config 'DIR(keep)'\n");
  // The context made now still names the second module (its runs find it).
  const char *id = wasm_executionctx_create_from_config("DIR(keep)");
  const char *out = nullptr;
  uint32_t len = 0;
  // Status 0 needs a module to run, so the refused path has not cleared the setting.
  EXPECT_EQ(wasm_executionctx_run(id, &out, &len), 0);
  wasm_return_const_char_ownership(out);
  // The id text is the argument here, so it is released only afterwards.
  wasm_executionctx_deallocate(id);
  wasm_return_const_char_ownership(id);
}

// Shows the lookup rules by example. The path is normalised first, so "app/../app" collapses to
// "app". A host directory matches whole components: "/var/www/app" covers "/var/www/app/index.php"
// but not "/var/www/application/x". Its part of the path is then replaced by the guest directory,
// which may be relative, and a trailing slash is dropped. An empty host directory matches too and
// puts the guest directory in front of the full path.
TEST(MappedPath, WorkedExamples) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> mapdirs;
    const char *path;
    std::string result;
  } cases[] = {
      {{{"/app", "/var/www/app"}}, "/var/www/app/index.php", "/app/index.php"},
      {{{"/", "/var/www"}, {"/app", "/var/www/app"}}, "/var/www/app/../app/cgi/run.py", "/app/cgi/run.py"},
      {{{"/", "/var/www"}}, "/var/www/index.php", "/index.php"},
      {{{"/a", "/data"}, {"/b", "/data"}}, "/data/f.txt", "/b/f.txt"},
      {{{"/app", "/var/www/app"}}, "/var/www/app", "/app"},
      {{{"/app", "/var/www/app"}}, "/var/www/app/", "/app"},
      {{{"/app", "/var/www/app"}}, "/var/www/application/x", "(null)"},
      {{{"app", "/srv"}}, "/srv/x/y", "app/x/y"},
      {{}, "/var/www/x", "(null)"},
      {{{"/app", ""}}, "/var/www/x", "/app/var/www/x"},
      {{{"/app", ""}, {"/srv", "/srv"}}, "/srv/x", "/srv/x"},
      {{{"/up", "/a/../b"}}, "/b/x", "(null)"},  // host directories are not normalised
  };
  int n = 0;
  for (const auto &c : cases) {
    // Mappings pile up in a configuration, so each case gets an id of its own and can't be
    // answered by an earlier case's directories.
    std::string id = "DIR(mapped-" + std::to_string(n++) + ")";
    ASSERT_EQ(wasm_config_create(id.c_str()), 0);
    // The order of adding counts: "/a" and then "/b" for the same host directory "/data" must give
    // "/b/f.txt".
    for (const auto &[guest, host] : c.mapdirs) ASSERT_EQ(wasm_config_mapdir_add(id.c_str(), guest, host), 0);
    std::string err;
    EXPECT_EQ(mapped(id.c_str(), c.path, &err), c.result) << c.path;
    // A path that no directory covers gives NULL without a message; it is not a failure.
    EXPECT_EQ(err, "");
  }
}

// NULL is also the answer for an uncovered path, so only the printed line tells a missing
// configuration apart.
TEST(MappedPath, MissingConfigPrintsThePathAndTheQuotedError) {
  std::string err;
  EXPECT_EQ(mapped("SVR(nowhere)", "/x", &err), "(null)");
  EXPECT_EQ(err,
            "ERROR! C-API: Got error while finding mapped path for '/x'! \"Wasm config 'SVR(nowhere)' not created "
            "previously!\"\n");
}

TEST(Config, CreateTwiceResetsTheRecord) {
  ASSERT_EQ(wasm_config_create("DIR(reset)"), 0);
  ASSERT_EQ(wasm_config_mapdir_add("DIR(reset)", "/app", "/srv"), 0);
  EXPECT_EQ(mapped("DIR(reset)", "/srv/x"), "/app/x");
  ASSERT_EQ(wasm_config_create("DIR(reset)"), 0);
  // The same lookup that gave "/app/x" finds nothing, so the second create dropped the mapping and
  // did not keep the old record.
  EXPECT_EQ(mapped("DIR(reset)", "/srv/x"), "(null)");
}

}  // namespace
