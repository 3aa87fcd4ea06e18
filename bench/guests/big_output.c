/* Writes as many bytes as its first argument says ('x' repeated), in 64 KiB
 * pieces. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  static char buf[65536];
  unsigned long long left = argc > 1 ? strtoull(argv[1], NULL, 10) : 0;
  memset(buf, 'x', sizeof buf);
  while (left > 0) {
    size_t n = left < sizeof buf ? (size_t)left : sizeof buf;
    ssize_t w = write(1, buf, n);
    if (w <= 0) return 1;
    left -= (unsigned long long)w;
  }
  return 0;
}
