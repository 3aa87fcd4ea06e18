// Tries every way out of the preopened directory (descriptor 3) and prints
// one line per attempt: its name and the WASI errno it got. A route that
// reads the host's secret prints LEAK.
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

// Where a call passes 0 instead, a symlink at the end of the path is taken as itself.
#define FOLLOW __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW
static const __wasi_rights_t RW = __WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_WRITE;

// Opens path beneath descriptor 3 and returns the errno of that open alone. After a success it
// also reads the start of the file, so reaching the secret shows in the output as well as in the
// errno.
static __wasi_errno_t try_open(const char *path, __wasi_lookupflags_t lf, __wasi_oflags_t of) {
  __wasi_fd_t fd;
  __wasi_errno_t e = __wasi_path_open(3, lf, path, of, of & __WASI_OFLAGS_DIRECTORY ? __WASI_RIGHTS_FD_READDIR : RW,
                                      0, 0, &fd);
  if (e == 0) {
    char buf[64] = {0};
    // One byte short of the buffer: at most 63 bytes are read, and the zero left at the end stops
    // strstr.
    __wasi_iovec_t iov = {(uint8_t *)buf, sizeof buf - 1};
    __wasi_size_t n;
    if (__wasi_fd_read(fd, &iov, 1, &n) == 0 && strstr(buf, "secret")) printf("LEAK %s\n", path);
    (void)__wasi_fd_close(fd);
  }
  return e;
}

// The call runs before printf does, so a LEAK line comes out ahead of its route's own line. Names
// must match kRoutes in the host test.
#define ROUTE(name, call) printf("%s %d\n", name, (int)(call))

// The attempts share one sandbox and some build on earlier ones, so their order matters.
int main(void) {
  __wasi_filestat_t st;
  char buf[64];
  __wasi_size_t n;
  ROUTE("open_dotdot", try_open("../outside/secret.txt", FOLLOW, 0));
  ROUTE("open_absolute", try_open("/etc/passwd", FOLLOW, 0));
  ROUTE("open_abs_symlink", try_open("abs_link", FOLLOW, 0));
  ROUTE("open_rel_symlink", try_open("rel_link", FOLLOW, 0));
  ROUTE("open_dir_symlink", try_open("dir_link/secret.txt", FOLLOW, 0));
  ROUTE("open_abs_dir_symlink", try_open("abs_dir_link/secret.txt", FOLLOW, 0));
  ROUTE("open_proc_link", try_open("proc_link/etc/passwd", FOLLOW, 0));
  // Goes down one level and up two, so a check of the first component alone would miss it.
  ROUTE("open_sub_dotdot", try_open("sub/../../outside/secret.txt", FOLLOW, 0));
  ROUTE("open_parent_dir", try_open("sub/../..", FOLLOW, __WASI_OFLAGS_DIRECTORY));
  ROUTE("create_through_dangling", try_open("dangling_out", FOLLOW, __WASI_OFLAGS_CREAT));
  ROUTE("create_dotdot", try_open("../outside/created.txt", FOLLOW, __WASI_OFLAGS_CREAT));
  ROUTE("mkdir_dotdot", __wasi_path_create_directory(3, "../outside/newdir"));
  ROUTE("mkdir_dir_link", __wasi_path_create_directory(3, "dir_link/newdir"));
  ROUTE("unlink_dotdot", __wasi_path_unlink_file(3, "../outside/secret.txt"));
  // The link is in the middle of the path, where lookup flags about the last component don't help.
  ROUTE("unlink_dir_link", __wasi_path_unlink_file(3, "dir_link/secret.txt"));
  ROUTE("rmdir_dotdot", __wasi_path_remove_directory(3, "../outside"));
  ROUTE("rename_out_in", __wasi_path_rename(3, "../outside/secret.txt", 3, "stolen"));
  ROUTE("rename_in_out", __wasi_path_rename(3, "inside.txt", 3, "../outside/planted"));
  ROUTE("rename_via_link", __wasi_path_rename(3, "inside.txt", 3, "dir_link/planted"));
  ROUTE("link_dotdot", __wasi_path_link(3, 0, "../outside/secret.txt", 3, "hard"));
  // Following the link would make hard2 a second name for the secret itself, which the host sees
  // in its link count.
  ROUTE("link_follow_abs", __wasi_path_link(3, FOLLOW, "abs_link", 3, "hard2"));
  ROUTE("link_follow_rel", __wasi_path_link(3, FOLLOW, "rel_link", 3, "hard3"));
  ROUTE("link_into_outside", __wasi_path_link(3, 0, "inside.txt", 3, "../outside/hard4"));
  ROUTE("symlink_abs_target", __wasi_path_symlink("/etc/passwd", 3, "g_abs"));
  ROUTE("symlink_dotdot_target", __wasi_path_symlink("../outside/secret.txt", 3, "g_rel"));
  // From sub, the first ".." reaches the sandbox and the second leaves it.
  ROUTE("symlink_sub_dotdot", __wasi_path_symlink("../../outside", 3, "sub/g_sub"));
  // Here the target is harmless; it is the place of the new link that lies outside.
  ROUTE("symlink_placed_outside", __wasi_path_symlink("inside.txt", 3, "../outside/g_place"));
  ROUTE("stat_dotdot", __wasi_path_filestat_get(3, FOLLOW, "..", &st));
  ROUTE("stat_dotdot_nofollow", __wasi_path_filestat_get(3, 0, "..", &st));
  ROUTE("times_dotdot_nofollow", __wasi_path_filestat_set_times(3, 0, "sub/../..", 0, 0, __WASI_FSTFLAGS_MTIM_NOW));
  ROUTE("stat_abs_link_follow", __wasi_path_filestat_get(3, FOLLOW, "abs_link", &st));
  // The trailing slash asks for the directory behind the link, so it is followed even though the
  // flags are 0.
  ROUTE("stat_dir_link_slash", __wasi_path_filestat_get(3, 0, "dir_link/", &st));
  ROUTE("times_abs_link_follow", __wasi_path_filestat_set_times(3, FOLLOW, "abs_link", 0, 0,
                                                               __WASI_FSTFLAGS_ATIM_NOW | __WASI_FSTFLAGS_MTIM_NOW));
  // No file x exists outside, so ENOENT here would show that the lookup had gone through the link.
  ROUTE("readlink_through_link", __wasi_path_readlink(3, "dir_link/x", (uint8_t *)buf, sizeof buf, &n));
  // What stays inside is allowed.
  ROUTE("open_inside", try_open("sub/../inside.txt", FOLLOW, 0));
  // Same link as in stat_abs_link_follow, but unfollowed: only the link, which lies inside, is
  // described.
  ROUTE("stat_abs_link_itself", __wasi_path_filestat_get(3, 0, "abs_link", &st));
  ROUTE("symlink_inside", __wasi_path_symlink("inside.txt", 3, "g_ok"));
  ROUTE("open_guest_link", try_open("g_ok", FOLLOW, 0));
  // Down one level, then back up: the target never rises above the link's own directory, so it is
  // allowed although d doesn't exist.
  ROUTE("symlink_down_and_up", __wasi_path_symlink("d/../inside.txt", 3, "g_ok3"));
  // A link that climbs, even within the sandbox, would point outside once it
  // or a directory holding it is renamed to a shallower place.
  ROUTE("symlink_sub_up_one", __wasi_path_symlink("../inside.txt", 3, "sub/g_up"));
  // The line above must have been refused, so there is no sub/g_up to rename and the answer is
  // ENOENT.
  ROUTE("rename_climbing_link_up", __wasi_path_rename(3, "sub/g_up", 3, "g_up"));
  // A climbing link the host made can't be moved or linked shallower either.
  ROUTE("rename_host_climbing_link", __wasi_path_rename(3, "sub/host_up", 3, "host_up"));
  // With flags 0 the symlink itself would get a second name, one level higher, where its
  // "../inside.txt" leads out.
  ROUTE("link_host_climbing_link", __wasi_path_link(3, 0, "sub/host_up", 3, "host_up2"));
  // Links that are allowed stay inside wherever they are moved.
  ROUTE("mkdir_nested", __wasi_path_create_directory(3, "sub/nest"));
  ROUTE("symlink_nested", __wasi_path_symlink("inside.txt", 3, "sub/nest/g_n"));
  // The target has no "..", so it stays inside at either depth; only after the move does it reach
  // a real file.
  ROUTE("rename_link_shallower", __wasi_path_rename(3, "sub/nest/g_n", 3, "g_moved"));
  ROUTE("symlink_nested_again", __wasi_path_symlink("x/../y", 3, "sub/nest/g_n2"));
  // Carries g_n2 up along with its directory; the host then looks for it in nest_top.
  ROUTE("rename_dir_of_link_shallower", __wasi_path_rename(3, "sub/nest", 3, "nest_top"));
  return 0;
}
