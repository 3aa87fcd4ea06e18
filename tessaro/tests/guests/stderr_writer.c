/* A CGI that writes to standard error what its query string names, answers
 * "written" and exits with status 0 (status 1 for "fail"; "hang" never
 * ends). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    const char *q = getenv("QUERY_STRING");
    if (!q) q = "";
    int status = 0;
    if (strcmp(q, "lines") == 0) {
        fputs("first line\nsecond line\r\n\n", stderr);
        fputs("third ", stderr);
        fputs("line, unfinished", stderr);
    }
    else if (strcmp(q, "control") == 0) {
        fputs("\033[31mred\\ \"quoted\" caf\xc3\xa9\n", stderr);
        fwrite("nul\0byte\n", 1, 9, stderr);
    }
    else if (strcmp(q, "long") == 0) {
        for (int i = 0; i < 5000; ++i) fputc('a' + i % 26, stderr);
        fputc('\n', stderr);
    }
    else if (strcmp(q, "flood") == 0) {
        /* 200 000 bytes: lines of 99 letters and a newline. */
        static char line[100];
        memset(line, 'x', 99);
        line[99] = '\n';
        for (int i = 0; i < 2000; ++i) fwrite(line, 1, sizeof line, stderr);
    }
    else if (strcmp(q, "hang") == 0) {
        fputs("about to hang\n", stderr);
        for (;;) {
        }
    }
    else if (strcmp(q, "fail") == 0) {
        fputs("giving up: no database\n", stderr);
        status = 1;
    }
    printf("Content-type: text/plain\n\nwritten\n");
    return status;
}
