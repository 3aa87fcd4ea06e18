// Calls every host function many times with random and out-of-range
// pointers, lengths, descriptors and flags. Every call must come back with a
// WASI errno (0..76); the guest exits 1 if one does not.
//
// Memory that the host may write to is kept away from the guest's own data:
// valid pointers point into a scratch area at the very end of linear memory,
// so any overrun leaves the memory and is refused.
#include <stdint.h>
#include <string.h>
#include <wasi/api.h>

// The C name and the import name are set apart here, so p0_fd_seek still imports "fd_seek" and can
// be linked next to the preview 1 import of the same name.
#define P0(name) __attribute__((__import_module__("wasi_unstable"), __import_name__(#name)))
P0(fd_seek) int32_t p0_fd_seek(int32_t, int64_t, int32_t, int32_t);
P0(fd_filestat_get) int32_t p0_fd_filestat_get(int32_t, int32_t);
P0(path_filestat_get) int32_t p0_path_filestat_get(int32_t, int32_t, int32_t, int32_t, int32_t);
P0(poll_oneoff) int32_t p0_poll_oneoff(int32_t, int32_t, int32_t, int32_t);

// Must not be zero, since the shifts and xors in rnd() would then yield zero for good. Being a
// constant, it gives the same draws on each run of the same binary, which makes a failing round
// repeatable.
static uint32_t seed = 0x2545F491;
static uint32_t rnd(void) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}
// Mixes plain offsets with values at the edges: 0 to 4095, the last 16 values below 2^64 (-1 to
// -16 when read as signed), values just above the most negative signed number, and any 64-bit
// pattern.
static uint64_t rnd64(void) {
  switch (rnd() % 4) {
    case 0: return rnd() % 4096;
    case 1: return UINT64_MAX - rnd() % 16;
    case 2: return (uint64_t)1 << 63 | rnd();
    default: return ((uint64_t)rnd() << 32) | rnd();
  }
}

// The first byte of the scratch area and the address one past its last byte. main() sets both
// before the first draw, because any_ptr() divides by their difference.
static uint32_t scratch, mem_end;
static int bad_results;

static uint32_t any_ptr(void) {
  switch (rnd() % 6) {
    case 0: case 1: return scratch + rnd() % (mem_end - scratch);
    // At most 15 bytes remain here, so small results may fit while larger ones cross the end: at
    // mem_end - 4 a 32-bit result fits and a 64-bit one does not.
    case 2: return mem_end - rnd() % 16;
    case 3: return mem_end + rnd() % 65536;
    // Adding a size to these addresses can wrap in 32 bits, so the host's range check has to be
    // done in wider arithmetic or by subtraction.
    case 4: return UINT32_MAX - rnd() % 64;
    default: return rnd() | 0x80000000u;
  }
}
// Pointers whose contents would be trusted (subscriptions with timeouts): never valid.
static uint32_t bad_ptr(void) {
  switch (rnd() % 3) {
    // At most 8 bytes are left, while one subscription takes 48 bytes in preview 1 and 56 in
    // preview 0, so not even the first can be read.
    case 0: return mem_end - rnd() % 8;
    case 1: return mem_end + rnd() % 65536;
    default: return UINT32_MAX - rnd() % 64;
  }
}
static uint32_t any_len(void) {
  switch (rnd() % 5) {
    case 0: return rnd() % 64;
    case 1: return rnd() % 8192;
    // With a scratch pointer these wrap a 32-bit sum back into memory: scratch + 16 plus
    // 0xFFFFFFF5 comes to scratch + 5.
    case 2: return UINT32_MAX - rnd() % 16;
    case 3: return rnd();
    default: return 0;
  }
}
// Small numbers reach the standard streams, the preopened directory and files that path_open
// added. Descriptor 3 gets extra weight, about a quarter of all draws, since path calls need a
// directory to get past the descriptor check.
static uint32_t any_fd(void) {
  switch (rnd() % 5) {
    case 0: case 1: return rnd() % 8;
    case 2: return rnd();
    case 3: return UINT32_MAX;
    default: return 3;
  }
}
// Two draws in three stay within the low five bits, where defined flags are common; the rest also
// set undefined high bits.
static uint32_t any_flags(void) { return rnd() % 3 ? rnd() % 32 : rnd(); }

// The entry with the embedded NUL must stay at index 11, because any_path() corrects its length by
// that index: strlen() gives 1, and adding 2 passes all three bytes.
static const char *const paths[] = {"f", "d", "d/", "../x", "", "/abs", "a/../b", ".", "..", "d/f", "l", "f\0g"};
static void any_path(uint32_t *ptr, uint32_t *len) {
  if (rnd() % 4 == 0) {
    *ptr = any_ptr();
    *len = any_len();
    return;
  }
  size_t i = rnd() % (sizeof paths / sizeof paths[0]);
  *ptr = (uint32_t)(uintptr_t)paths[i];
  *len = (uint32_t)strlen(paths[i]) + (i == 11 ? 2 : 0);
}

// Words read back as pointers or lengths are then scratch addresses, addresses just past the end
// or values near 2^32. Calls overwrite the area, so it is filled anew before each round.
static void fill_scratch(void) {
  for (uint32_t a = scratch; a + 4 <= mem_end; a += 4) {
    uint32_t w;
    switch (rnd() % 3) {
      case 0: w = scratch + rnd() % (mem_end - scratch); break;
      case 1: w = mem_end + rnd() % 1024; break;
      default: w = UINT32_MAX - rnd() % 64;
    }
    memcpy((void *)(uintptr_t)a, &w, 4);
  }
}

// An iovec array whose buffers all lie in the scratch area: half the time
// the transfers below really move bytes.
static uint32_t iovs(void) {
  if (rnd() % 2) return any_ptr();
  // The array starts in one of 64 slots of 8 bytes and ends at most 568 bytes into the area.
  // Buffers start at 4096, so a read into them can't overwrite the array that describes them.
  uint32_t array = scratch + (rnd() % 64) * 8;
  for (int i = 0; i < 8; i++) {
    uint32_t buf = scratch + 4096 + rnd() % (mem_end - scratch - 4096);
    // The + 1 lets a buffer end exactly at mem_end and keeps the divisor above zero: with buf at
    // mem_end - 10, len is 0 to 10.
    uint32_t len = rnd() % (mem_end - buf + 1);
    memcpy((void *)(uintptr_t)(array + i * 8), &buf, 4);
    memcpy((void *)(uintptr_t)(array + i * 8 + 4), &len, 4);
  }
  return array;
}

// Counts instead of stopping, so one wrong result doesn't keep the later calls from running.
static void check(int32_t e) {
  if (e < 0 || e > __WASI_ERRNO_NOTCAPABLE) bad_results++;
}

// Raw imports, so that every argument reaches the host as the guest chose it.
#define P1(name) __attribute__((__import_module__("wasi_snapshot_preview1"), __import_name__(#name)))
#define W(name) raw_##name
// These parameter types form the wasm signature the host links against: 32 bits for pointers,
// lengths and descriptors, 64 for offsets, rights and times. A changed width makes the import fail
// to match.
P1(args_get) int32_t W(args_get)(int32_t, int32_t);
P1(args_sizes_get) int32_t W(args_sizes_get)(int32_t, int32_t);
P1(environ_get) int32_t W(environ_get)(int32_t, int32_t);
P1(environ_sizes_get) int32_t W(environ_sizes_get)(int32_t, int32_t);
P1(clock_res_get) int32_t W(clock_res_get)(int32_t, int32_t);
P1(clock_time_get) int32_t W(clock_time_get)(int32_t, int64_t, int32_t);
P1(fd_advise) int32_t W(fd_advise)(int32_t, int64_t, int64_t, int32_t);
P1(fd_allocate) int32_t W(fd_allocate)(int32_t, int64_t, int64_t);
P1(fd_close) int32_t W(fd_close)(int32_t);
P1(fd_datasync) int32_t W(fd_datasync)(int32_t);
P1(fd_fdstat_get) int32_t W(fd_fdstat_get)(int32_t, int32_t);
P1(fd_fdstat_set_flags) int32_t W(fd_fdstat_set_flags)(int32_t, int32_t);
P1(fd_fdstat_set_rights) int32_t W(fd_fdstat_set_rights)(int32_t, int64_t, int64_t);
P1(fd_filestat_get) int32_t W(fd_filestat_get)(int32_t, int32_t);
P1(fd_filestat_set_size) int32_t W(fd_filestat_set_size)(int32_t, int64_t);
P1(fd_filestat_set_times) int32_t W(fd_filestat_set_times)(int32_t, int64_t, int64_t, int32_t);
P1(fd_pread) int32_t W(fd_pread)(int32_t, int32_t, int32_t, int64_t, int32_t);
P1(fd_prestat_get) int32_t W(fd_prestat_get)(int32_t, int32_t);
P1(fd_prestat_dir_name) int32_t W(fd_prestat_dir_name)(int32_t, int32_t, int32_t);
P1(fd_pwrite) int32_t W(fd_pwrite)(int32_t, int32_t, int32_t, int64_t, int32_t);
P1(fd_read) int32_t W(fd_read)(int32_t, int32_t, int32_t, int32_t);
P1(fd_readdir) int32_t W(fd_readdir)(int32_t, int32_t, int32_t, int64_t, int32_t);
P1(fd_renumber) int32_t W(fd_renumber)(int32_t, int32_t);
P1(fd_seek) int32_t W(fd_seek)(int32_t, int64_t, int32_t, int32_t);
P1(fd_sync) int32_t W(fd_sync)(int32_t);
P1(fd_tell) int32_t W(fd_tell)(int32_t, int32_t);
P1(fd_write) int32_t W(fd_write)(int32_t, int32_t, int32_t, int32_t);
P1(path_create_directory) int32_t W(path_create_directory)(int32_t, int32_t, int32_t);
P1(path_filestat_get) int32_t W(path_filestat_get)(int32_t, int32_t, int32_t, int32_t, int32_t);
P1(path_filestat_set_times) int32_t W(path_filestat_set_times)(int32_t, int32_t, int32_t, int32_t, int64_t, int64_t, int32_t);
P1(path_link) int32_t W(path_link)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
P1(path_open) int32_t W(path_open)(int32_t, int32_t, int32_t, int32_t, int32_t, int64_t, int64_t, int32_t, int32_t);
P1(path_readlink) int32_t W(path_readlink)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
P1(path_remove_directory) int32_t W(path_remove_directory)(int32_t, int32_t, int32_t);
P1(path_rename) int32_t W(path_rename)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
P1(path_symlink) int32_t W(path_symlink)(int32_t, int32_t, int32_t, int32_t, int32_t);
P1(path_unlink_file) int32_t W(path_unlink_file)(int32_t, int32_t, int32_t);
P1(poll_oneoff) int32_t W(poll_oneoff)(int32_t, int32_t, int32_t, int32_t);
P1(proc_raise) int32_t W(proc_raise)(int32_t);
P1(sched_yield) int32_t W(sched_yield)(void);
P1(random_get) int32_t W(random_get)(int32_t, int32_t);
P1(sock_accept) int32_t W(sock_accept)(int32_t, int32_t, int32_t);
P1(sock_recv) int32_t W(sock_recv)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
P1(sock_send) int32_t W(sock_send)(int32_t, int32_t, int32_t, int32_t, int32_t);
P1(sock_shutdown) int32_t W(sock_shutdown)(int32_t, int32_t);

// Path pairs are drawn into locals first because pointer and length belong together. proc_exit is
// not among the calls: it would end the run instead of returning an errno.
static void one_round(void) {
  uint32_t p1, l1, p2, l2;
  check(W(args_get)(any_ptr(), any_ptr()));
  check(W(args_sizes_get)(any_ptr(), any_ptr()));
  check(W(environ_get)(any_ptr(), any_ptr()));
  check(W(environ_sizes_get)(any_ptr(), any_ptr()));
  check(W(clock_res_get)(rnd() % 6, any_ptr()));
  check(W(clock_time_get)(rnd() % 6, rnd64(), any_ptr()));
  check(W(fd_advise)(any_fd(), rnd64(), rnd64(), rnd() % 8));
  // Either a small range, which keeps the file small, or a length so near 2^64 that offset +
  // length overflows for nearly all offsets.
  check(W(fd_allocate)(any_fd(), rnd() % 4096, rnd() % 2 ? rnd() % 4096 : UINT64_MAX - rnd() % 16));
  check(W(fd_datasync)(any_fd()));
  check(W(fd_fdstat_get)(any_fd(), any_ptr()));
  check(W(fd_fdstat_set_flags)(any_fd(), any_flags()));
  check(W(fd_fdstat_set_rights)(any_fd(), rnd64(), rnd64()));
  check(W(fd_filestat_get)(any_fd(), any_ptr()));
  check(W(fd_filestat_set_size)(any_fd(), rnd64() % 65536));
  check(W(fd_filestat_set_times)(any_fd(), rnd64(), rnd64(), any_flags()));
  // The count goes up to 9 while iovs() writes eight entries, so a ninth is whatever the scratch
  // area holds there.
  check(W(fd_pread)(any_fd(), iovs(), rnd() % 10, rnd64(), any_ptr()));
  check(W(fd_prestat_get)(any_fd(), any_ptr()));
  check(W(fd_prestat_dir_name)(any_fd(), any_ptr(), any_len()));
  // Unlike the fd_pread offset, this one stays below 64 KiB, since writing far out would extend
  // the file.
  check(W(fd_pwrite)(any_fd(), iovs(), rnd() % 10, rnd64() % 65536, any_ptr()));
  check(W(fd_read)(any_fd(), iovs(), rnd() % 10, any_ptr()));
  check(W(fd_readdir)(any_fd(), any_ptr(), any_len(), rnd64(), any_ptr()));
  // Whence is 0 to 4, of which only 0 to 2 are defined.
  check(W(fd_seek)(any_fd(), (int64_t)rnd64(), any_flags() % 5, any_ptr()));
  check(W(fd_sync)(any_fd()));
  check(W(fd_tell)(any_fd(), any_ptr()));
  check(W(fd_write)(any_fd(), iovs(), rnd() % 10, any_ptr()));
  any_path(&p1, &l1);
  check(W(path_create_directory)(any_fd(), p1, l1));
  any_path(&p1, &l1);
  check(W(path_filestat_get)(any_fd(), any_flags(), p1, l1, any_ptr()));
  any_path(&p1, &l1);
  check(W(path_filestat_set_times)(any_fd(), any_flags(), p1, l1, rnd64(), rnd64(), any_flags()));
  any_path(&p1, &l1);
  any_path(&p2, &l2);
  check(W(path_link)(any_fd(), any_flags(), p1, l1, any_fd(), p2, l2));
  any_path(&p1, &l1);
  check(W(path_open)(any_fd(), any_flags(), p1, l1, any_flags(), rnd64(), rnd64(), any_flags(), any_ptr()));
  any_path(&p1, &l1);
  check(W(path_readlink)(any_fd(), p1, l1, any_ptr(), any_len(), any_ptr()));
  any_path(&p1, &l1);
  check(W(path_remove_directory)(any_fd(), p1, l1));
  any_path(&p1, &l1);
  any_path(&p2, &l2);
  check(W(path_rename)(any_fd(), p1, l1, any_fd(), p2, l2));
  any_path(&p1, &l1);
  any_path(&p2, &l2);
  check(W(path_symlink)(p1, l1, any_fd(), p2, l2));
  any_path(&p1, &l1);
  check(W(path_unlink_file)(any_fd(), p1, l1));
  check(W(poll_oneoff)(bad_ptr(), any_ptr(), rnd() % 4 + 1, any_ptr()));
  // With a count of zero there is no subscription to read, so any pointer can be passed without a
  // random timeout stalling the run.
  check(W(poll_oneoff)(any_ptr(), any_ptr(), 0, any_ptr()));
  check(W(proc_raise)(rnd() % 40));
  check(W(sched_yield)());
  check(W(random_get)(any_ptr(), any_len()));
  check(W(sock_accept)(any_fd(), any_flags(), any_ptr()));
  // Here any_len() is the number of iovecs, so the array's byte size, count times 8, can itself
  // exceed 32 bits.
  check(W(sock_recv)(any_fd(), iovs(), any_len(), any_flags(), any_ptr(), any_ptr()));
  check(W(sock_send)(any_fd(), iovs(), any_len(), any_flags(), any_ptr()));
  check(W(sock_shutdown)(any_fd(), any_flags()));
  check(p0_fd_seek(any_fd(), (int64_t)rnd64(), any_flags() % 5, any_ptr()));
  check(p0_fd_filestat_get(any_fd(), any_ptr()));
  any_path(&p1, &l1);
  check(p0_path_filestat_get(any_fd(), any_flags(), p1, l1, any_ptr()));
  check(p0_poll_oneoff(bad_ptr(), any_ptr(), rnd() % 4 + 1, any_ptr()));
  // Renumbering and closing last, so the table keeps changing under the rest.
  check(W(fd_renumber)(any_fd(), any_fd()));
  // Only about one round in eight closes a descriptor, so the table is not emptied early.
  if (rnd() % 8 == 0) check(W(fd_close)(any_fd()));
}

int main(void) {
  // Growing returns the old size in pages, so scratch begins where memory used to end. From 2
  // pages, scratch is 131072 and mem_end 262144.
  uint32_t pages = (uint32_t)__builtin_wasm_memory_grow(0, 2);
  scratch = pages * 65536u;
  mem_end = (pages + 2) * 65536u;
  for (int round = 0; round < 3000; round++) {
    fill_scratch();
    one_round();
  }
  // Returning 0 lets _start return normally, while 1 goes through proc_exit, which the host test
  // sees as an exit status being set.
  return bad_results ? 1 : 0;
}
