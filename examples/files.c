/* CGI mode with WasmMapDir and WasmMapCGIFileNames On: SCRIPT_FILENAME names
 * the requested file as the module sees it, under its mapped directory. A
 * file is shown, a directory listed. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static void list(const char *path, const char *uri)
{
    DIR *dir = opendir(path);
    /* The directory is opened before anything is printed, so a failure can still choose the
       status: once the header's blank line is out, the response can no longer become a 404. */
    if (!dir) {
        printf("Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nNo directory %s\n", path);
        return;
    }
    printf("Content-type: text/html; charset=utf-8\r\n\r\n");
    printf("<!DOCTYPE html>\n<html><body><h1>%s</h1>\n<p>(the module sees it as %s)</p>\n<ul>\n",
           uri, path);
    struct dirent *e;
    while ((e = readdir(dir))) {
        /* Skips "." and "..", and with them every other name that starts with a dot. */
        if (e->d_name[0] == '.') continue;
        printf("<li><a href=\"%s\">%s</a></li>\n", e->d_name, e->d_name);
    }
    printf("</ul></body></html>\n");
    closedir(dir);
}

static void show(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nNo file %s\n", path);
        return;
    }
    printf("Content-type: text/plain; charset=utf-8\r\nX-Guest-Path: %s\r\n\r\n", path);
    /* Each block is written with the count fread returned, so zero bytes and a short last block
       pass unchanged: a file of 5000 bytes goes out as 4096, then 904. */
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
}

int main(void)
{
    const char *path = getenv("SCRIPT_FILENAME");
    const char *uri = getenv("REQUEST_URI");
    /* Filled only when stat succeeds; the && below keeps S_ISDIR from reading it otherwise. */
    struct stat st;
    if (!path) {
        printf("Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\nNo SCRIPT_FILENAME\n");
    }
    else if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        list(path, uri ? uri : path);
    }
    else {
        /* A path that stat fails on comes here too, and show answers 404 if fopen fails as well. */
        show(path);
    }
    return 0;
}
