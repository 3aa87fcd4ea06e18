// "wasi_unstable" differs from preview 1 only in layouts and values: the
// order of whence, the 56-byte filestat with a 32-bit nlink, and the 56-byte
// clock subscription that carries an identifier.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "harness.h"

using namespace wasi_test;

namespace {

// Copies instead of casting, because offsets need not be aligned: the Whence test reads 64 bits at
// offset 12. There is no bounds check, so callers assert the size of the output first.
template <typename T>
T at(const std::string &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The ten bytes of content matter: the expected sizes and the positions counted from the end rely
// on them.
void preopen_data_dir(wasi::WasiCtxBuilder &builder, const TempDir &dir) {
  write_file(dir.file("data.txt"), "0123456789");
  preopen(builder, dir.path().string(), "/data");
}

}  // namespace

TEST(Preview0, SeekFilestatAndPollUseTheirOwnLayouts) {
  TempDir dir;
  wasi::WasiCtxBuilder builder;
  preopen_data_dir(builder, dir);
  auto start = std::chrono::steady_clock::now();
  Outcome r = run(read_file(fixture_path("preview0_layouts.wat")), builder);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.trap, "");
  // Fatal on a mismatch, because the reads below go up to the last byte: the 32-bit event count at
  // 224 ends at 228.
  ASSERT_EQ(r.out.size(), 228u);
  const std::string &b = r.out;
  for (int call = 0; call < 7; ++call) EXPECT_EQ(at<int32_t>(b, call * 4), 0) << "call " << call;

  // whence: cur 0, end 1, set 2
  EXPECT_EQ(at<uint64_t>(b, 32), 2u);  // set 2
  // Each move builds on the one before: 2 + 3 is 5. The next counts from the end of the file, 10 -
  // 1.
  EXPECT_EQ(at<uint64_t>(b, 40), 5u);  // cur +3
  EXPECT_EQ(at<uint64_t>(b, 48), 9u);  // end -1

  // Two filestat records, each 56 bytes followed by 8 filler bytes. The preview 1 layout would put
  // the size at 32 and a timestamp at 56, failing the size check and overwriting the filler.
  for (size_t fs : {64u, 128u}) {
    EXPECT_EQ(at<uint8_t>(b, fs + 16), 4u) << "regular file";
    EXPECT_EQ(at<uint32_t>(b, fs + 20), 1u) << "32-bit nlink at 20";
    EXPECT_EQ(at<uint64_t>(b, fs + 24), 10u) << "size at 24";
    EXPECT_NE(at<uint64_t>(b, fs + 40), 0u) << "mtim at 40";
    EXPECT_EQ(at<uint64_t>(b, fs + 56), 0xAAAAAAAAAAAAAAAAull) << "nothing written past 56 bytes";
  }
  EXPECT_EQ(at<uint64_t>(b, 64 + 8), at<uint64_t>(b, 128 + 8)) << "same inode";

  // The clock subscription's identifier sits before the clock id.
  EXPECT_EQ(at<uint32_t>(b, 224), 1u);
  // The event begins with the identifier copied from the subscription, then a 16-bit errno at +8
  // and the event type at +10. Reading the subscription in the preview 1 layout would mistake
  // where the clock fields start.
  EXPECT_EQ(at<uint64_t>(b, 192), 0x1122334455667788ull);
  EXPECT_EQ(at<uint16_t>(b, 200), 0u) << "no error";
  EXPECT_EQ(at<uint8_t>(b, 202), 0u) << "clock event";
  // The measured time also includes compiling the module, so only a lower bound can be checked.
  EXPECT_GE(elapsed, std::chrono::milliseconds(5));
}

// The same raw whence value means different things in the two versions.
struct WhenceCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char *name;
  const char *module;
  int raw_whence;
  uint64_t expected;  // from position 4 of a 10-byte file, moved by +1
};
// GoogleTest finds this by argument type and prints the name instead of the struct's raw bytes.
void PrintTo(const WhenceCase &c, std::ostream *os) { *os << c.name; }

class Whence : public ::testing::TestWithParam<WhenceCase> {};

TEST_P(Whence, MovesFromTheBaseOfItsVersion) {
  const WhenceCase &c = GetParam();
  // The first seek must reach position 4 from the start in both versions, so it uses each
  // version's own value for "set".
  const int set = std::string(c.module) == "wasi_unstable" ? 2 : 0;
  // The guest stores three errnos at 100, 104 and 108 and the position at 112, then writes those
  // 20 bytes out. Both seeks store to 112, so the second position is the one that remains. Only
  // fd_seek changes module; the descriptor comes from preview 1's path_open in each case.
  std::string wat = std::string(R"((module
    (import "wasi_snapshot_preview1" "path_open"
      (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
    (import "MOD" "fd_seek" (func $seek (param i32 i64 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 0) "data.txt")
    (func (export "_start")
      (i32.store (i32.const 100)
        (call $open (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 8) (i32.const 0)
          (i64.const 0x26) (i64.const 0) (i32.const 0) (i32.const 200)))
      (i32.store (i32.const 104) (call $seek (i32.load (i32.const 200)) (i64.const 4) (i32.const SET) (i32.const 112)))
      (i32.store (i32.const 108) (call $seek (i32.load (i32.const 200)) (i64.const 1) (i32.const RAW) (i32.const 112)))
      (i32.store (i32.const 300) (i32.const 100))
      (i32.store (i32.const 304) (i32.const 20))
      (drop (call $write (i32.const 1) (i32.const 300) (i32.const 1) (i32.const 400))))))");
  // Replaces the first match only, so each placeholder must occur once; a missing one makes
  // replace() throw.
  auto replace = [&](const std::string &from, const std::string &to) { wat.replace(wat.find(from), from.size(), to); };
  replace("MOD", c.module);
  replace("SET", std::to_string(set));
  replace("RAW", std::to_string(c.raw_whence));

  TempDir dir;
  wasi::WasiCtxBuilder builder;
  preopen_data_dir(builder, dir);
  Outcome r = run(wat, builder);
  ASSERT_EQ(r.trap, "");
  ASSERT_EQ(r.out.size(), 20u);
  // The combined value is zero only if all three errnos are.
  EXPECT_EQ(at<int32_t>(r.out, 0) | at<int32_t>(r.out, 4) | at<int32_t>(r.out, 8), 0);
  EXPECT_EQ(at<uint64_t>(r.out, 12), c.expected);
}

// From position 4, +1 gives 1 from the start, 5 from the current position and 11 from the end, so
// each base has its own result.
INSTANTIATE_TEST_SUITE_P(Versions, Whence,
                         ::testing::Values(WhenceCase{"preview1_0_set", "wasi_snapshot_preview1", 0, 1},
                                           WhenceCase{"preview1_1_cur", "wasi_snapshot_preview1", 1, 5},
                                           WhenceCase{"preview1_2_end", "wasi_snapshot_preview1", 2, 11},
                                           WhenceCase{"preview0_0_cur", "wasi_unstable", 0, 5},
                                           WhenceCase{"preview0_1_end", "wasi_unstable", 1, 11},
                                           WhenceCase{"preview0_2_set", "wasi_unstable", 2, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Preview 0 offers its own calls only: one that preview 1 added later is an
// unknown import there.
TEST(Preview0, OffersItsOwnCallsOnly) {
  // The signature must be exact, or a call that is provided would be refused for its type.
  const struct {
    const char *call;
    const char *type;
    bool provided;
  } cases[] = {
      {"sched_yield", "(result i32)", true},
      {"proc_raise", "(param i32) (result i32)", true},
      {"sock_accept", "(param i32 i32 i32) (result i32)", false},
  };
  for (const auto &c : cases) {
    // The guest imports the call without using it, so the result depends on linking alone.
    const std::string wat = std::string(R"((module (import "wasi_unstable" ")") + c.call + "\" (func " + c.type +
                            R"()) (memory (export "memory") 1) (func (export "_start"))))";
    wasi::WasiCtxBuilder builder;
    Outcome r = run(wat, builder);
    if (c.provided) {
      EXPECT_EQ(r.trap, "") << c.call;
    } else {
      // run() puts a refusal's message in trap, and it must name the import.
      EXPECT_NE(r.trap.find(c.call), std::string::npos) << r.trap;
    }
  }
}
