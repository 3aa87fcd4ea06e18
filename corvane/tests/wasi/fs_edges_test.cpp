// Edge cases of the host calls that the conformance suite leaves out.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "harness.h"

using namespace wasi_test;

// Runs the fs_edges guest once and compares the lines it prints with a table of errnos and values.
TEST(HostCalls, EdgeCasesGetTheirErrnos) {
  TempDir dir;
  // The guest finds this entry by its name's length, 16, so a new name needs the same length or a
  // change in the guest.
  write_file(dir.file("a-long-file-name"), "0123456789");
  wasi::WasiCtxBuilder builder;
  // Five bytes that the guest polls but doesn't read: they are the 5 in poll_event_10.
  builder.set_stdin(stdin_of("hello"));
  preopen(builder, dir.path().string(), "/d");
  Outcome r = run_guest("fs_edges", builder);
  ASSERT_EQ(r.trap, "");

  // For readdir_small, 30 bytes hold the 24-byte entry header and 6 of the name's 16, yet the
  // header still gives the full length. In poll_in_place_events, 11 and 8 show that the second
  // subscription was read before the first event was written over it.
  const std::map<std::string, std::string> expected = {
      {"readdir_small_errno", "0"},   {"readdir_small_used", "30"},  // cut entry fills the buffer
      {"readdir_small_untouched", "1"}, {"readdir_small_namlen", "16"},
      {"readdir_past_end", "1"},
      {"sock_accept_file", "57"},     {"sock_accept_closed", "8"},   // ENOTSOCK, EBADF
      {"sock_recv_stdin", "57"},      {"sock_send_stdout", "57"},
      {"sock_shutdown_dir", "57"},
      {"poll_errno", "0"},            {"poll_events", "2"},
      {"poll_event_10", "0 5"},       {"poll_event_11", "8 0"},       // stdin ready with 5 bytes; EBADF
      {"poll_none", "28"},                                            // EINVAL
      {"poll_in_place", "0"},         {"poll_in_place_events", "2 10 11 8"},
      {"proc_raise", "52"},                                           // ENOSYS
      {"open_ro", "0"},               {"write_ro", "8"},
      {"grow_rights", "76"},          {"shrink_rights", "0"},         // ENOTCAPABLE
      {"seek_without_right", "8"},
      {"renumber_onto_closed", "8"},  {"renumber_onto_stdin", "0"},
      {"read_renumbered", "4"},       {"old_number_closed", "8"},
      {"trunc_inherited_right", "0"}, {"trunc_wrote", "1"},
      {"trunc_again", "0"},           {"trunc_size", "0"},
      {"trunc_no_right", "76"},                                       // ENOTCAPABLE
  };
  std::map<std::string, std::string> got;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first space only, because values such as "2 10 11 8" hold spaces themselves.
    auto space = line.find(' ');
    got[line.substr(0, space)] = line.substr(space + 1);
  }
  // Comparing whole maps also catches a line that is missing or one that has no row above.
  EXPECT_EQ(got, expected);
}

// Guest memory may grow between calls; each call sees its current size.
TEST(HostCalls, MemoryGrownByTheGuestIsUsable) {
  // A page is 65536 bytes, so address 70000 exists only after the grow. The second write covers
  // 131070 to 131072, while two pages end at 131071. Its errno is stored at 70016 and printed as a
  // raw byte by a third write.
  const std::string wat = R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "_start")
      (drop (memory.grow (i32.const 1)))
      (i32.store (i32.const 70000) (i32.const 0x0a6b6f))  ;; "ok\n" in the new page
      (i32.store (i32.const 70004) (i32.const 70000))
      (i32.store (i32.const 70008) (i32.const 3))
      (drop (call $write (i32.const 1) (i32.const 70004) (i32.const 1) (i32.const 70012)))
      ;; one byte past the end of memory is refused (EFAULT, 21)
      (i32.store (i32.const 70004) (i32.const 131070))
      (i32.store (i32.const 70008) (i32.const 3))
      (i32.store (i32.const 70016) (call $write (i32.const 1) (i32.const 70004) (i32.const 1) (i32.const 70012)))
      (i32.store (i32.const 70004) (i32.const 70016))
      (i32.store (i32.const 70008) (i32.const 1))
      (drop (call $write (i32.const 1) (i32.const 70004) (i32.const 1) (i32.const 70012))))))";
  wasi::WasiCtxBuilder builder;
  Outcome r = run(wat, builder);
  ASSERT_EQ(r.trap, "");
  // Nothing stands between the two parts: the refused write must not put out the two bytes that
  // were in range.
  EXPECT_EQ(r.out, std::string("ok\n") + char(21));
}

// A module without a memory export gets EFAULT, not a crash.
TEST(HostCalls, NoMemoryExportMeansEveryPointerIsBad) {
  // With no memory to print from, the guest hands the errno to proc_exit, and it arrives as the
  // exit status.
  const std::string wat = R"((module
    (import "wasi_snapshot_preview1" "args_sizes_get" (func $sizes (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (func (export "_start") (call $exit (call $sizes (i32.const 0) (i32.const 4))))))";
  wasi::WasiCtxBuilder builder;
  Outcome r = run(wat, builder);
  ASSERT_TRUE(r.exit_status.has_value());
  EXPECT_EQ(*r.exit_status, 21);
}
