// Prints what the guest sees of its process: arguments, environment,
// standard input and preopened directories, one item a line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wasi/api.h>

extern char **environ;

int main(int argc, char **argv) {
  for (int i = 0; i < argc; i++) printf("arg %s\n", argv[i]);
  for (char **e = environ; *e; e++) printf("env %s\n", *e);
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf, stdin);
  printf("stdin %zu:%.*s eof %d\n", n, (int)n, buf, feof(stdin) ? 1 : 0);
  for (__wasi_fd_t fd = 3;; fd++) {
    __wasi_prestat_t ps;
    if (__wasi_fd_prestat_get(fd, &ps) != 0) break;
    char name[256];
    if (ps.u.dir.pr_name_len >= sizeof name) break;
    if (__wasi_fd_prestat_dir_name(fd, (uint8_t *)name, ps.u.dir.pr_name_len) != 0) break;
    printf("preopen %u %.*s\n", fd, (int)ps.u.dir.pr_name_len, name);
  }
  const char *code = getenv("EXIT");
  return code ? atoi(code) : 0;
}
