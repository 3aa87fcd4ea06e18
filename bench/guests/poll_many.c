// poll_oneoff with many subscriptions: poll_many N [skip] subscribes N
// clocks that are due at once (or, with "skip", only touches the same memory).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wasi/api.h>

int main(int argc, char **argv) {
  size_t n = argc > 1 ? strtoul(argv[1], NULL, 10) : 16384;
  int skip = argc > 2 && strcmp(argv[2], "skip") == 0;
  __wasi_subscription_t *subs = calloc(n, sizeof *subs);
  __wasi_event_t *events = calloc(n, sizeof *events);
  if (!subs || !events) {
    fprintf(stderr, "out of memory for %zu subscriptions\n", n);
    return 1;
  }
  for (size_t i = 0; i < n; ++i) {
    subs[i].userdata = i;
    subs[i].u.tag = __WASI_EVENTTYPE_CLOCK;
    subs[i].u.u.clock.id = __WASI_CLOCKID_MONOTONIC;
  }
  memset(events, 0, n * sizeof *events);
  __wasi_size_t got = 0;
  if (!skip && __wasi_poll_oneoff(subs, events, n, &got) != 0) return 2;
  printf("%zu subscriptions, %u events\n", n, (unsigned)got);
  return 0;
}
