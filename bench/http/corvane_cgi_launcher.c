/* CGI script that runs a Wasm guest through corvane-run: the CGI environment
 * goes in as --env NAME=VALUE, the request body as --stdin -. The paths of
 * corvane-run and of the module are fixed at build time. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

int main(void) {
  size_t n = 0;
  while (environ[n]) n++;
  const char **argv = calloc(2 * n + 5, sizeof *argv);
  if (!argv) return 1;
  size_t a = 0;
  argv[a++] = "corvane-run";
  for (size_t i = 0; i < n; i++) {
    argv[a++] = "--env";
    argv[a++] = environ[i];
  }
  argv[a++] = "--stdin";
  argv[a++] = "-";
  argv[a++] = CGI_MODULE;
  argv[a] = NULL;
  execv(CORVANE_RUN, (char *const *)argv);
  perror("execv " CORVANE_RUN);
  return 1;
}
