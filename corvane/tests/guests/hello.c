/*
 * Prints one fixed line and exits with status 0.
 */
#include <stdio.h>

int main(void) {
  puts("Hello, world!");
  return 0;
}
