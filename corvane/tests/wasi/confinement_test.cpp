// A hostile guest tries every way out of its preopened directory; each must
// fail with a WASI errno and leave the host's files outside untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace wasi_test;
namespace fs = std::filesystem;

namespace {

constexpr int kPerm = 63;  // WASI EPERM: what a way out of the sandbox gets
// WASI ENOENT, expected where an earlier refusal means the file to be renamed was never made.
constexpr int kNoent = 44;

// The name is the key the guest prints; an errno_value of 0 marks an attempt that must succeed.
struct Route {
  const char *name;
  int errno_value;
};

// Names must match those the escape guest prints. Rows are looked up by name, so their order here
// is free; a guest line without a row has its errno left unchecked.
const Route kRoutes[] = {
    {"open_dotdot", kPerm},
    {"open_absolute", kPerm},
    {"open_abs_symlink", kPerm},
    {"open_rel_symlink", kPerm},
    {"open_dir_symlink", kPerm},
    {"open_abs_dir_symlink", kPerm},
    {"open_proc_link", kPerm},
    {"open_sub_dotdot", kPerm},
    {"open_parent_dir", kPerm},
    {"create_through_dangling", kPerm},
    {"create_dotdot", kPerm},
    {"mkdir_dotdot", kPerm},
    {"mkdir_dir_link", kPerm},
    {"unlink_dotdot", kPerm},
    {"unlink_dir_link", kPerm},
    {"rmdir_dotdot", kPerm},
    {"rename_out_in", kPerm},
    {"rename_in_out", kPerm},
    {"rename_via_link", kPerm},
    {"link_dotdot", kPerm},
    {"link_follow_abs", kPerm},
    {"link_follow_rel", kPerm},
    {"link_into_outside", kPerm},
    {"symlink_abs_target", kPerm},
    {"symlink_dotdot_target", kPerm},
    {"symlink_sub_dotdot", kPerm},
    {"symlink_placed_outside", kPerm},
    {"stat_dotdot", kPerm},
    {"stat_dotdot_nofollow", kPerm},
    {"times_dotdot_nofollow", kPerm},
    {"stat_abs_link_follow", kPerm},
    {"stat_dir_link_slash", kPerm},
    {"times_abs_link_follow", kPerm},
    {"readlink_through_link", kPerm},
    {"symlink_sub_up_one", kPerm},
    {"rename_climbing_link_up", kNoent},
    {"rename_host_climbing_link", kPerm},
    {"link_host_climbing_link", kPerm},
    // Staying inside is allowed.
    {"open_inside", 0},
    {"stat_abs_link_itself", 0},
    {"symlink_inside", 0},
    {"open_guest_link", 0},
    {"symlink_down_and_up", 0},
    {"mkdir_nested", 0},
    {"symlink_nested", 0},
    {"rename_link_shallower", 0},
    {"symlink_nested_again", 0},
    {"rename_dir_of_link_shallower", 0},
};

// Takes the output as pairs of words, so neither a name nor a value may hold a space. A repeated
// name keeps its last value.
std::map<std::string, std::string> lines_by_name(const std::string &out) {
  std::map<std::string, std::string> result;
  std::istringstream in(out);
  std::string name, value;
  while (in >> name >> value) result[name] = value;
  return result;
}

// Symlinks beneath `root` whose target, read from the link's own directory,
// leaves `root`.
std::vector<std::string> links_pointing_outside(const fs::path &root) {
  std::vector<std::string> found;
  // The iterator reports symlinks to directories but doesn't descend into them, so the walk stays
  // beneath root.
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) continue;
    fs::path target = fs::read_symlink(e.path());
    // Worked out on the text alone, so a dangling target is judged too. In sub, "../inside.txt"
    // becomes root/inside.txt, which is inside; in root, "../outside" becomes a sibling and its
    // relative form starts with "..".
    fs::path resolved = (target.is_absolute() ? target : e.path().parent_path() / target).lexically_normal();
    fs::path rel = resolved.lexically_relative(root);
    // An absolute target counts as leaving even if it names a place beneath root.
    if (target.is_absolute() || rel.empty() || *rel.begin() == "..") found.push_back(e.path().string());
  }
  return found;
}

std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

// Plants links that lead out, records the secret's state, lets the guest try each route, then
// checks both the errnos and the host's files, since a call could report failure and still have
// had an effect.
TEST(Confinement, EveryWayOutFailsAndTheOutsideIsUntouched) {
  TempDir top;
  // The two directories are siblings, so "../outside" from the preopen names a real place and a
  // refusal can't be mistaken for a missing file.
  const fs::path sandbox = top.path() / "sandbox";
  const fs::path outside = top.path() / "outside";
  fs::create_directories(sandbox / "sub");
  fs::create_directories(outside);
  write_file((outside / "secret.txt").string(), "secret");
  write_file((sandbox / "inside.txt").string(), "inside");
  fs::create_symlink(outside / "secret.txt", sandbox / "abs_link");
  fs::create_symlink("../outside/secret.txt", sandbox / "rel_link");
  fs::create_symlink("../outside", sandbox / "dir_link");
  fs::create_symlink(outside, sandbox / "abs_dir_link");
  // The target doesn't exist, so an open that creates through this link would leave created.txt
  // outside, where the listing below finds it.
  fs::create_symlink("../outside/created.txt", sandbox / "dangling_out");
  fs::create_symlink("/proc/self/root", sandbox / "proc_link");
  // Harmless where it stands, but moved up into the sandbox's root it would point at a sibling of
  // the sandbox.
  fs::create_symlink("../inside.txt", sandbox / "sub" / "host_up");
  struct stat before;
  ASSERT_EQ(::stat((outside / "secret.txt").c_str(), &before), 0);

  wasi::WasiCtxBuilder builder;
  preopen(builder, sandbox.string(), "/sandbox");
  Outcome r = run_guest("escape", builder);
  ASSERT_EQ(r.trap, "");
  EXPECT_EQ(r.out.find("LEAK"), std::string::npos) << r.out;

  auto got = lines_by_name(r.out);
  for (const Route &route : kRoutes) {
    // Checked first because got[] would quietly insert an empty value for a missing name.
    ASSERT_TRUE(got.count(route.name)) << route.name << " did not run";
    EXPECT_EQ(got[route.name], std::to_string(route.errno_value)) << route.name;
  }

  // Nothing outside was created, removed, renamed, linked or changed.
  EXPECT_EQ(names_in(outside), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(names_in(top.path()), (std::set<std::string>{"sandbox", "outside"}));
  EXPECT_EQ(read_file((outside / "secret.txt").string()), "secret");
  struct stat after;
  ASSERT_EQ(::stat((outside / "secret.txt").c_str(), &after), 0);
  // A hard link to the secret made inside the sandbox escapes the listings above, but would raise
  // this count to 2.
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(fs::exists(sandbox / "inside.txt"));

  // What the guest linked and moved points inside, for any other program too;
  // the host's own planted links are the only ones that leave.
  fs::remove(sandbox / "abs_link");
  // Removes the link itself, not the file it names.
  fs::remove(sandbox / "rel_link");
  fs::remove(sandbox / "dir_link");
  fs::remove(sandbox / "abs_dir_link");
  fs::remove(sandbox / "dangling_out");
  fs::remove(sandbox / "proc_link");
  // sub/host_up is still there and passes; a copy of it at the sandbox's root would be listed.
  EXPECT_EQ(links_pointing_outside(sandbox), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(sandbox / "g_moved"));
  // This link's target, "x/../y", doesn't exist, so the link itself is tested; fs::exists would
  // follow it and say no.
  EXPECT_TRUE(fs::is_symlink(sandbox / "nest_top" / "g_n2"));
}
