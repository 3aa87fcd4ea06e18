/* Allocates 1 MiB blocks until malloc fails, then prints how many it got;
 * with the argument "abort" it aborts instead. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  void **chain = NULL; /* kept, so that the allocations can't be elided */
  unsigned long mib = 0;
  for (;;) {
    void **block = malloc(1 << 20);
    if (!block) break;
    *block = chain;
    chain = block;
    ++mib;
  }
  if (argc > 1 && strcmp(argv[1], "abort") == 0) abort();
  printf("allocated %lu MiB\n", mib);
  return chain ? 0 : 1;
}
