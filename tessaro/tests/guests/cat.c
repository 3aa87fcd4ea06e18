/* Prints the files named by its arguments and, run as a CGI, the file named
 * by SCRIPT_FILENAME: "path: content" or "path: error <reason>". */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void show(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("%s: error %s\n", path, strerror(errno));
        return;
    }
    printf("%s: ", path);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    printf("\n");
}

int main(int argc, char **argv)
{
    const char *script = getenv("SCRIPT_FILENAME");
    if (getenv("GATEWAY_INTERFACE")) printf("Content-type: text/plain\r\n\r\n");
    for (int i = 1; i < argc; ++i) show(argv[i]);
    if (script) show(script);
    return 0;
}
