// Loading a module whose file changed, runs that overlap loads, and modules
// or concurrency beyond the instance pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// Checks that loading a path again replaces the code held for it once the file there has changed,
// that a run keeps the code it started with, and that runs succeed beyond what the instance pool
// can hold. To tell versions apart, guests are generated as text modules that print a given word,
// written to a temporary directory, loaded by path and run; the word that comes back names the
// version that ran. A run takes the code last loaded under its path, even if the file has since
// gone. Each run gets a configuration of its own, so helpers can be called from several threads at
// once.
const std::string kFixtures = CORVANE_FIXTURE_DIR;

// A module that sleeps for `sleep_ms`, then writes `text`.
std::string printing_wat(const std::string &text, int sleep_ms = 0) {
  // The guest's memory is laid out by hand. Bytes 0 to 47 hold one poll subscription: tag 0
  // (clock) at 8, clock 1 (monotonic) at 16, the timeout in nanoseconds at 24. Its event lands at
  // 64 and the event count at 128. The write vector at 200 holds the address 256 and the length,
  // and 208 receives the count written. The text goes into the literal unescaped, so it must hold
  // no quote or backslash. The sleep is widened before multiplying because 3000 ms is 3000000000
  // ns, too much for a 32-bit int.
  return R"((module
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 256) ")" +
         text + R"(")
  (func (export "_start")
    (i32.store8 (i32.const 8) (i32.const 0))
    (i32.store (i32.const 16) (i32.const 1))
    (i64.store (i32.const 24) (i64.const )" +
         std::to_string(int64_t{sleep_ms} * 1000000) + R"())
    (if (i32.ne (i32.const )" + std::to_string(sleep_ms) + R"() (i32.const 0))
      (then (drop (call $poll (i32.const 0) (i32.const 64) (i32.const 1) (i32.const 128)))))
    (i32.store (i32.const 200) (i32.const 256))
    (i32.store (i32.const 204) (i32.const )" +
         std::to_string(text.size()) + R"())
    (drop (call $write (i32.const 1) (i32.const 200) (i32.const 1) (i32.const 208)))))
)";
}

// A result that was never filled in counts as a failure, because rc starts at -1; run_module
// relies on that when the configuration can't be set up.
struct Ran {
  int rc = -1;
  std::string output;
  bool on_demand = false;  // ran on the engine that maps memory per run
};

// One run of the module at `path` through a context of a fresh configuration.
Ran run_module(const std::string &path) {
  // Atomic because tests call this from many threads; two runs sharing a number would share one
  // configuration.
  static std::atomic<int> serial{0};
  std::string config = "DIR(reload-" + std::to_string(serial++) + ")";
  Ran r;
  if (wasm_config_create(config.c_str()) != 0 || wasm_config_module_set(config.c_str(), path.c_str()) != 0) return r;
  const char *id = wasm_executionctx_create_from_config(config.c_str());
  std::string ctx = id;
  wasm_return_const_char_ownership(id);
  const char *out = nullptr;
  uint32_t len = 0;
  // Output and context are released below only when this returns 0, and the text is copied by its
  // length rather than up to a terminator.
  r.rc = wasm_executionctx_run(ctx.c_str(), &out, &len);
  wasm_run_report report{};
  if (wasm_executionctx_last_run_report_get(&report) == 0) r.on_demand = report.on_demand != 0;
  if (r.rc == 0) {
    r.output.assign(out, len);
    wasm_return_const_char_ownership(out);
    wasm_executionctx_deallocate(ctx.c_str());
  }
  return r;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line may load it. An existing file is truncated and rewritten in place: it keeps its inode,
// unlike one replaced by rename.
void write_file(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct ChangeCase {
  const char *name;
  void (*change)(const std::string &path, const std::string &bytes);
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class ChangedFile : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedFile, IsCompiledAfreshOnTheNextLoad) {
  TempDir dir;
  std::string path = dir.write("m.wat", printing_wat("one"));
  ASSERT_EQ(tessaro_module_load(path.c_str()), 0);
  EXPECT_EQ(run_module(path).output, "one");
  // Same length as before, so that only the file's identity or times tell.
  GetParam().change(path, printing_wat("two"));
  // The reload must also be silent: a changed file is an ordinary event, not a warning.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(tessaro_module_load(path.c_str()), 0); }), "");
  EXPECT_EQ(run_module(path).output, "two");
  // Unchanged since: loading again keeps the entry.
  EXPECT_EQ(tessaro_module_load(path.c_str()), 0);
  EXPECT_EQ(run_module(path).output, "two");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedFile,
    ::testing::Values(
        ChangeCase{"ReplacedByRename",
                   [](const std::string &path, const std::string &bytes) {
                     write_file(path + ".new", bytes);
                     // The rename puts a different inode at the path, so the change shows even if
                     // both files carry the same modification time.
                     std::filesystem::rename(path + ".new", path);
                   }},
        ChangeCase{"RewrittenInPlaceWithALaterTime",
                   [](const std::string &path, const std::string &bytes) {
                     write_file(path, bytes);
                     // The access time is left alone and the modification time set an hour ahead.
                     // Two writes in quick succession could otherwise get the same timestamp, and
                     // with equal size and inode nothing would mark the change.
                     struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
                     ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ModuleReload, FailedReloadKeepsTheCodeLoadedBefore) {
  struct Case {
    const char *name;
    void (*change)(const std::string &path);
    std::string error_start;  // after the load line's path
  };
  // Each change makes the next load fail at a different point: the text doesn't parse, the path is
  // gone, or the path is no regular file.
  const Case cases[] = {
      {"Invalid", [](const std::string &path) { write_file(path, "(module (func"); }, "Can't load module from `"},
      {"Removed", [](const std::string &path) { std::filesystem::remove(path); }, "Can't find path: "},
      {"Fifo",
       [](const std::string &path) {
         std::filesystem::remove(path);
         // Opening a FIFO for reading normally blocks until a writer appears, and none does here,
         // so a loader that simply opened the path would hang the test.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "Can't load module from `"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("kept.wat", printing_wat("kept"));
    ASSERT_EQ(tessaro_module_load(path.c_str()), 0);
    c.change(path);
    int rc = 0;
    std::string err = stderr_of([&] { rc = tessaro_module_load(path.c_str()); });
    EXPECT_EQ(rc, -1);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the reason after the path is left open.
    EXPECT_EQ(err.rfind("ERROR! C-API: Couldn't load Wasm module at \"" + path + "\": " + c.error_start + path, 0), 0u)
        << err;
    // This run uses a new configuration, so the old code is reached through the path alone, with
    // the file broken or missing.
    EXPECT_EQ(run_module(path).output, "kept");
  }
}

TEST(ModuleReload, LoadsDoNotWaitForARunningGuestWhichKeepsItsCode) {
  TempDir dir;
  // The guest sleeps 3 s and the main thread gives it 0.5 s to start, which leaves about 2.5 s for
  // the loads and runs below to finish ahead of it.
  std::string slow = dir.write("slow.wat", printing_wat("old", 3000));
  ASSERT_EQ(tessaro_module_load(slow.c_str()), 0);
  std::atomic<bool> finished{false};
  Ran in_flight;
  std::thread runner([&] {
    in_flight = run_module(slow);
    finished = true;
  });
  ::usleep(500 * 1000);  // the guest is asleep in its run now

  write_file(slow, printing_wat("new"));
  std::string other = dir.write("other.wat", printing_wat("other"));
  EXPECT_EQ(tessaro_module_load(slow.c_str()), 0);
  EXPECT_EQ(tessaro_module_load(other.c_str()), 0);
  EXPECT_EQ(run_module(slow).output, "new");
  EXPECT_EQ(run_module(other).output, "other");
  // Must come before the join, after which the flag is set in any case.
  EXPECT_FALSE(finished) << "the loads and runs above waited for the running guest";

  runner.join();
  EXPECT_EQ(in_flight.rc, 0);
  EXPECT_EQ(in_flight.output, "old");
}

// A module that takes a while to compile: many functions with long bodies.
std::string slow_to_compile_wat() {
  std::string body;
  // Each step uses the result of the one before. With 20 steps in each of 4000 functions, the
  // compiler gets 80000 multiply-and-add pairs.
  for (int i = 0; i < 20; ++i) body += "(local.set 0 (i32.add (i32.mul (local.get 0) (i32.const 7)) (i32.const 3))) ";
  std::string wat = "(module\n";
  for (int f = 0; f < 4000; ++f) wat += "(func (param i32) (result i32) " + body + "(local.get 0))\n";
  return wat + "(func (export \"_start\")))\n";
}

TEST(ModuleReload, RunsAndLoadsGoOnWhileAChangedModuleCompiles) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  std::string quick = dir.write("quick.wat", printing_wat("quick"));
  std::string changing = dir.write("changing.wat", printing_wat("old"));
  ASSERT_EQ(tessaro_module_load(quick.c_str()), 0);
  ASSERT_EQ(tessaro_module_load(changing.c_str()), 0);
  write_file(changing + ".new", slow_to_compile_wat());  // its guest writes nothing
  // Moving the finished file into place means the path at no time shows a half-written module.
  std::filesystem::rename(changing + ".new", changing);

  std::atomic<bool> loading{true};
  int load_rc = -1;
  Clock::time_point start = Clock::now();
  std::thread loader([&] {
    load_rc = tessaro_module_load(changing.c_str());
    loading = false;
  });
  ::usleep(100 * 1000);  // the loader compiles now
  // The longest time without a finished round while the compile went on:
  // had the calls waited for it, most of the load.
  Clock::duration longest_gap{}, last{};
  int old_code_runs = 0;
  while (loading) {
    // Loading the very path that is being compiled must succeed too, without waiting for the other
    // thread's compile.
    EXPECT_EQ(tessaro_module_load(changing.c_str()), 0);
    std::string out = run_module(changing).output;
    if (out == "old") ++old_code_runs;
    else EXPECT_EQ(out, "") << "neither the old code nor the new";  // the new one just landed
    EXPECT_EQ(run_module(quick).output, "quick");
    Clock::duration at = Clock::now() - start;
    // The first gap counts from the start of the load, including the 100 ms sleep. If the load
    // takes 4 s, no round may end more than 2 s after the previous one.
    longest_gap = std::max(longest_gap, at - last);
    last = at;
  }
  loader.join();
  Clock::duration load_time = Clock::now() - start;
  EXPECT_EQ(load_rc, 0);
  EXPECT_LT(longest_gap, load_time / 2) << "calls waited for the compile";
  // Guards the check above: had the load ended before the loop began, the longest gap would be 0
  // and prove nothing.
  EXPECT_GT(old_code_runs, 0);
  Ran now = run_module(changing);
  EXPECT_EQ(now.rc, 0);
  EXPECT_EQ(now.output, "");
}

TEST(ModuleReload, RepeatedReloadsKeepTheAddressSpaceFlat) {
  auto vm_size_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
    return -1LL;
  };
  TempDir dir;
  std::string path = dir.file("changing.wat");
  long long after_warmup = 0;
  for (int i = 0; i < 200; ++i) {
    write_file(path, printing_wat("version " + std::to_string(i % 10)));
    // The texts all have one length and the file is rewritten in place, so a distinct modification
    // time per round is what marks each change.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(tessaro_module_load(path.c_str()), 0);
    ASSERT_EQ(run_module(path).output, "version " + std::to_string(i % 10));
    // Taken after 20 reloads, so that one-time allocations don't count as growth. The 64 MiB
    // allowed for the other 180 come to about 364 KiB each.
    if (i == 19) after_warmup = vm_size_kib();
  }
  // An engine left behind would hold its instance pool's reservation (about
  // half a TiB) or at least its code.
  EXPECT_LT(vm_size_kib() - after_warmup, 64 * 1024) << "KiB of address space gained over 180 reloads";
}

TEST(InstancePool, ModulesBeyondAPoolSlotLoadAndRun) {
  for (const char *name : {"five_memories.wat", "nine_tables.wat", "large_table.wat"}) {
    SCOPED_TRACE(name);
    std::string path = kFixtures + "/" + name;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(tessaro_module_load(path.c_str()), 0); }), "");
    EXPECT_EQ(run_module(path).rc, 0);
  }
}

TEST(InstancePool, MoreConcurrentRunsThanPoolSlotsAllSucceed) {
  TempDir dir;
  // The 500 ms sleep keeps the runs overlapping, so that they compete for slots instead of
  // following one another.
  std::string path = dir.write("busy.wat", printing_wat("done", 500));
  ASSERT_EQ(tessaro_module_load(path.c_str()), 0);
  std::vector<Ran> results(180);
  std::vector<std::thread> threads;
  // Here r refers to an element of the vector, which is sized beforehand and doesn't move, so the
  // capture stays valid after the iteration and each thread writes only its own result.
  for (Ran &r : results) threads.emplace_back([&] { r = run_module(path); });
  for (auto &t : threads) t.join();
  for (const Ran &r : results) {
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, "done");
  }
}

// Runs one after another on many threads, more of them than the pool has
// slots, all find a pooled slot: every run gives its slot back.
TEST(InstancePool, SequentialRunsOnManyThreadsStayPooled) {
  TempDir dir;
  std::string path = dir.write("pooled.wat", printing_wat("pooled"));
  ASSERT_EQ(tessaro_module_load(path.c_str()), 0);
  std::atomic<int> bad{0}, on_demand{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t)
    threads.emplace_back([&] {
      // That makes 800 runs, at most 20 at a time. If runs kept their slots, the pool would run
      // dry and later ones would be reported as on demand.
      for (int i = 0; i < 40; ++i) {
        Ran r = run_module(path);
        if (r.rc != 0 || r.output != "pooled") ++bad;
        if (r.on_demand) ++on_demand;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(on_demand.load(), 0);
}

// Runs of one path while another thread keeps loading new versions of its
// file: every run gets one whole version, old or new.
TEST(StressModuleRegistry, RunsWhileTheirModuleIsReloaded) {
  TempDir dir;
  std::string path = dir.write("moving.wat", printing_wat("v0"));
  ASSERT_EQ(tessaro_module_load(path.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reloads{0};
  std::thread loader([&] {
    for (int i = 1; !stop; ++i) {
      // The number is cut to one digit so that every version prints exactly two characters; the
      // runners use that to recognise a whole version.
      write_file(path + ".new", printing_wat("v" + std::to_string(i % 10)));
      std::filesystem::rename(path + ".new", path);
      if (tessaro_module_load(path.c_str()) != 0) ++bad;
      ++reloads;
    }
  });
  std::vector<std::thread> runners;
  for (int t = 0; t < 6; ++t)
    runners.emplace_back([&] {
      // A slow compile (under a sanitizer) must not let the runs end first.
      for (int r = 0; r < 60 || reloads < 3; ++r) {
        Ran ran = run_module(path);
        if (ran.rc != 0 || ran.output.size() != 2 || ran.output[0] != 'v') ++bad;
      }
    });
  for (auto &t : runners) t.join();
  // Set only after the runners are done, since they wait for three reloads, and before the join,
  // since the loader loops until it sees it.
  stop = true;
  loader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reloads.load(), 1);
}

}  // namespace
