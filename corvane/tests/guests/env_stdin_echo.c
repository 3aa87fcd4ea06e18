// Prints each environment variable and then what came on standard input.
#include <stdio.h>
#include <unistd.h>

extern char **environ;

int main(void) {
  for (char **e = environ; *e; ++e) printf("env %s\n", *e);
  printf("stdin ");
  fflush(stdout);
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) write(1, buf, (size_t)n);
  printf("\n");
  return 0;
}
