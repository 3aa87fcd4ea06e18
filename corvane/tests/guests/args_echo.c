// Prints its arguments, one per line, and what it reads on standard input.
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  for (int i = 0; i < argc; ++i) printf("arg %s\n", argv[i]);
  fflush(stdout);
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) write(1, buf, (size_t)n);
  return 0;
}
