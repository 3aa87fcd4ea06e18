/* Prints a CGI header, then its arguments, its environment and the bytes of
 * its standard input, one item a line. */
#include <stdio.h>

extern char **environ;

int main(int argc, char **argv)
{
    printf("Content-type: text/plain\r\nX-Guest: echo\r\n\r\n");
    for (int i = 0; i < argc; ++i) printf("arg[%d]=%s\n", i, argv[i]);
    for (char **e = environ; *e; ++e) printf("env:%s\n", *e);
    char buf[4096];
    size_t total = 0, n;
    printf("stdin:");
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) {
        fwrite(buf, 1, n, stdout);
        total += n;
    }
    printf("\nstdin-length=%zu\n", total);
    return 0;
}
