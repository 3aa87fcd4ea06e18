/* Opens the file named by its first argument until opening fails, prints how
 * many it got and why it stopped, then keeps them open for the milliseconds
 * of its second argument (if any). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  unsigned long opened = 0;
  int err = 0;
  for (;;) {
    if (open(argv[1], O_RDONLY) < 0) {
      err = errno;
      break;
    }
    ++opened;
  }
  printf("opened %lu: %s\n", opened, err == EMFILE ? "EMFILE" : strerror(err));
  fflush(stdout);
  if (argc > 2) {
    long ms = atol(argv[2]);
    struct timespec hold = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&hold, NULL);
  }
  return 0;
}
