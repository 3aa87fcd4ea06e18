// Edge cases the conformance suite leaves out; one "name value" line each.
// Descriptor 3 is a preopen holding the file "a-long-file-name" (ten bytes).
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

__attribute__((__import_module__("wasi_snapshot_preview1"), __import_name__("proc_raise")))
int32_t raw_proc_raise(int32_t signal);

#define SHOW(name, value) printf("%s %d\n", name, (int)(value))

int main(void) {
  // fd_readdir: a buffer too small for one entry is filled completely, so
  // the caller knows to grow it; the entry is cut, never overrun.
  uint8_t buf[40];
  memset(buf, 0xEE, sizeof buf);
  __wasi_size_t used = 0;
  __wasi_dircookie_t cookie = 0;
  // Skip to the file's entry ("." and ".." come in host order too).
  for (;;) {
    uint8_t one[64];
    __wasi_size_t n;
    if (__wasi_fd_readdir(3, one, sizeof one, cookie, &n) != 0 || n < sizeof(__wasi_dirent_t)) break;
    __wasi_dirent_t d;
    memcpy(&d, one, sizeof d);
    if (d.d_namlen == 16) break;
    cookie = d.d_next;
  }
  SHOW("readdir_small_errno", __wasi_fd_readdir(3, buf, 30, cookie, &used));
  SHOW("readdir_small_used", used);
  SHOW("readdir_small_untouched", buf[30] == 0xEE);
  __wasi_dirent_t d;
  memcpy(&d, buf, sizeof d);
  SHOW("readdir_small_namlen", d.d_namlen);
  SHOW("readdir_past_end", __wasi_fd_readdir(3, buf, sizeof buf, 1000, &used) == 0 && used == 0);

  // Sockets: nothing in the table is one.
  __wasi_fd_t fd;
  __wasi_size_t n;
  __wasi_roflags_t ro;
  __wasi_iovec_t iov = {buf, 4};
  __wasi_ciovec_t ciov = {buf, 4};
  SHOW("sock_accept_file", __wasi_sock_accept(3, 0, &fd));
  SHOW("sock_accept_closed", __wasi_sock_accept(99, 0, &fd));
  SHOW("sock_recv_stdin", __wasi_sock_recv(0, &iov, 1, 0, &n, &ro));
  SHOW("sock_send_stdout", __wasi_sock_send(1, &ciov, 1, 0, &n));
  SHOW("sock_shutdown_dir", __wasi_sock_shutdown(3, __WASI_SDFLAGS_RD));

  // poll_oneoff on descriptors: stdin (a pipe of 5 bytes) is readable at once,
  // a closed descriptor reports EBADF, and no clock needs to run out.
  __wasi_subscription_t subs[3] = {0};
  subs[0].userdata = 10;
  subs[0].u.tag = __WASI_EVENTTYPE_FD_READ;
  subs[0].u.u.fd_read.file_descriptor = 0;
  subs[1].userdata = 11;
  subs[1].u.tag = __WASI_EVENTTYPE_FD_READ;
  subs[1].u.u.fd_read.file_descriptor = 77;
  subs[2].userdata = 12;
  subs[2].u.tag = __WASI_EVENTTYPE_CLOCK;
  subs[2].u.u.clock.id = __WASI_CLOCKID_MONOTONIC;
  subs[2].u.u.clock.timeout = 60ull * 1000000000ull;
  __wasi_event_t ev[3];
  __wasi_size_t nev = 0;
  SHOW("poll_errno", __wasi_poll_oneoff(subs, ev, 3, &nev));
  SHOW("poll_events", nev);
  for (__wasi_size_t i = 0; i < nev; i++) {
    char name[32];
    snprintf(name, sizeof name, "poll_event_%d", (int)ev[i].userdata);
    printf("%s %d %d\n", name, ev[i].error, (int)ev[i].fd_readwrite.nbytes);
  }
  SHOW("poll_none", __wasi_poll_oneoff(subs, ev, 0, &nev));
  // Events written over the subscriptions, the first over the second one.
  __wasi_event_t *in_place = (__wasi_event_t *)&subs[1];
  SHOW("poll_in_place", __wasi_poll_oneoff(subs, in_place, 2, &nev));
  printf("poll_in_place_events %d %d %d %d\n", (int)nev, (int)in_place[0].userdata, (int)in_place[1].userdata,
         in_place[1].error);

  // A signal would reach the host process.
  SHOW("proc_raise", raw_proc_raise(15));

  // Rights only shrink; a file opened for reading can't be written.
  SHOW("open_ro", __wasi_path_open(3, 0, "a-long-file-name", 0, __WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_SEEK, 0, 0, &fd));
  SHOW("write_ro", __wasi_fd_write(fd, &ciov, 1, &n));
  SHOW("grow_rights", __wasi_fd_fdstat_set_rights(fd, __WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_WRITE, 0));
  SHOW("shrink_rights", __wasi_fd_fdstat_set_rights(fd, __WASI_RIGHTS_FD_READ, 0));
  __wasi_filesize_t pos;
  SHOW("seek_without_right", __wasi_fd_seek(fd, 0, __WASI_WHENCE_END, &pos));
  SHOW("renumber_onto_closed", __wasi_fd_renumber(fd, 55));
  SHOW("renumber_onto_stdin", __wasi_fd_renumber(fd, 0));
  SHOW("read_renumbered", __wasi_fd_read(0, &iov, 1, &n) == 0 ? (int)n : -1);
  SHOW("old_number_closed", __wasi_fd_close(fd));

  // O_TRUNC under a directory opened with Go's rights: the size right is
  // only among those its files inherit. Without it anywhere: ENOTCAPABLE.
  const __wasi_rights_t dir_base = __WASI_RIGHTS_PATH_OPEN | __WASI_RIGHTS_PATH_CREATE_FILE | __WASI_RIGHTS_FD_READDIR;
  const __wasi_rights_t file_rights =
      __WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_WRITE | __WASI_RIGHTS_FD_SEEK | __WASI_RIGHTS_FD_FILESTAT_GET;
  __wasi_fd_t dir, file;
  const __wasi_oflags_t create_trunc = __WASI_OFLAGS_CREAT | __WASI_OFLAGS_TRUNC;
  if (__wasi_path_open(3, 0, ".", __WASI_OFLAGS_DIRECTORY, dir_base, dir_base | file_rights | __WASI_RIGHTS_PATH_FILESTAT_SET_SIZE, 0, &dir) != 0) return 1;
  SHOW("trunc_inherited_right", __wasi_path_open(dir, 0, "new-file", create_trunc, file_rights, 0, 0, &file));
  SHOW("trunc_wrote", __wasi_fd_write(file, &ciov, 1, &n) == 0 && n == 4);
  (void)__wasi_fd_close(file);
  SHOW("trunc_again", __wasi_path_open(dir, 0, "new-file", __WASI_OFLAGS_TRUNC, file_rights, 0, 0, &file));
  __wasi_filestat_t st;
  SHOW("trunc_size", __wasi_fd_filestat_get(file, &st) == 0 ? (int)st.size : -1);
  (void)__wasi_fd_close(file);
  (void)__wasi_fd_close(dir);
  if (__wasi_path_open(3, 0, ".", __WASI_OFLAGS_DIRECTORY, dir_base, dir_base | file_rights, 0, &dir) != 0) return 1;
  SHOW("trunc_no_right", __wasi_path_open(dir, 0, "new-file", __WASI_OFLAGS_TRUNC, file_rights, 0, 0, &file));
  return 0;
}
