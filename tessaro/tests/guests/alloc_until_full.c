/* Allocates 1 MiB blocks until malloc fails, then prints how many it got. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  void **chain = NULL; /* kept, so that the allocations can't be elided */
  unsigned long mib = 0;
  for (;;) {
    void **block = malloc(1 << 20);
    if (!block) break;
    *block = chain;
    chain = block;
    ++mib;
  }
  printf("allocated %lu MiB\n", mib);
  return chain ? 0 : 1;
}
