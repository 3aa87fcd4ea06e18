/*
 * Writes one fixed line to standard output and returns 0.
 */
#include <stdio.h>

int main(void) {
  fputs("Hello, world!\n", stdout);
  return 0;
}
