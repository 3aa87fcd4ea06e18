/* CGI echo: answers with its standard input (the request body) as the body. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  size_t cap = 1 << 20, len = 0;
  const char *cl = getenv("CONTENT_LENGTH");
  /* The extra byte leaves room for the read that reports end of input: a declared length of 512
     gives 513, so the buffer need not double. */
  if (cl && atol(cl) > 0) cap = (size_t)atol(cl) + 1;
  char *buf = malloc(cap);
  if (!buf) return 1;
  for (;;) {
    if (len == cap) {
      cap *= 2;
      char *p = realloc(buf, cap);
      if (!p) return 1;
      buf = p;
    }
    ssize_t n = read(0, buf + len, cap - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  printf("Content-Type: application/octet-stream\r\nContent-Length: %zu\r\n\r\n", len);
  /* The header goes through stdio but the body through write, so flushing here keeps the header
     first. */
  fflush(stdout);
  for (size_t off = 0; off < len;) {
    ssize_t n = write(1, buf + off, len - off);
    if (n <= 0) return 1;
    off += (size_t)n;
  }
  free(buf);
  return 0;
}
