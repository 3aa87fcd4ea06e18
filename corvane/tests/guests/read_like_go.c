// Opens /data/greeting.txt (descriptor 3) the way Go's os.Open does, asking for
// reading plus the right to change the file's size, and prints what it read
// or the WASI errno of the open.
#include <stdio.h>
#include <wasi/api.h>

int main(void) {
  const __wasi_rights_t rights = __WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_SEEK | __WASI_RIGHTS_FD_TELL |
                                 __WASI_RIGHTS_FD_FILESTAT_GET | __WASI_RIGHTS_FD_FILESTAT_SET_SIZE |
                                 __WASI_RIGHTS_POLL_FD_READWRITE;
  __wasi_fd_t fd;
  __wasi_errno_t e = __wasi_path_open(3, __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW, "greeting.txt", 0, rights, 0, 0, &fd);
  if (e != 0) {
    printf("file: errno %d\n", e);
    return 0;
  }
  char buf[64];
  __wasi_iovec_t iov = {(uint8_t *)buf, sizeof buf};
  __wasi_size_t n = 0;
  e = __wasi_fd_read(fd, &iov, 1, &n);
  printf("file: \"%.*s\" errno %d\n", (int)n, buf, e);
  return 0;
}
