/* CGI echo that streams: copies standard input to standard output in 64 KiB
 * pieces, so that the guest itself holds no copy of the body. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  static char buf[65536];
  printf("Content-Type: application/octet-stream\r\n\r\n");
  fflush(stdout);
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(1, buf + off, (size_t)(n - off));
      if (w <= 0) return 1;
      off += w;
    }
  }
  return n < 0;
}
