// Reads standard input to its end or first failure and prints how many bytes
// came and the errno of the read that ended it (0 at the end).
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  char buf[4096];
  long total = 0;
  ssize_t n;
  errno = 0;
  while ((n = read(0, buf, sizeof buf)) > 0) total += n;
  printf("%ld bytes, errno %d\n", total, n < 0 ? errno : 0);
  return 0;
}
