/* CGI hello world: a header block, a blank line, then the same body as hello.c. */
#include <stdio.h>

int main(void) {
  fputs("Content-Type: text/plain\r\n\r\nHello, world!\n", stdout);
  return 0;
}
