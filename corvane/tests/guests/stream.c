// Writes what its words ask for, flushing after each write: the words are its
// arguments, or QUERY_STRING's '+'-separated ones when run as a CGI, which
// first writes a header block.
//   lines N MS    N lines "line I\n", MS milliseconds apart
//   bytes N       N bytes of 'x', in writes of 64 KiB
//   pieces N      N writes of 64 KiB from one buffer, the k-th all 'a' + k % 26
//   header TEXT   (CGI) one more header line
//   echo          standard input to standard output, in pieces as read
//   longheader N  (CGI) "X-Long: ", N 'A's and "Set-Cookie: injected=1" on one line
//   trap          ends the run with a trap
// Words from QUERY_STRING are %-decoded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char block[65536];

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void decode(char *w)
{
    char *out = w;
    for (; *w; ++w) {
        if (w[0] == '%' && w[1] && w[2]) {
            char hex[3] = {w[1], w[2], 0};
            *out++ = (char)strtol(hex, NULL, 16);
            w += 2;
        }
        else {
            *out++ = *w;
        }
    }
    *out = 0;
}

static void put(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) exit(1);
        p += w;
        n -= (size_t)w;
    }
}

int main(int argc, char **argv)
{
    char *words[64];
    int count = 0;
    const char *query = getenv("QUERY_STRING");
    int cgi = getenv("GATEWAY_INTERFACE") != NULL;
    if (cgi && query) {
        char *copy = strdup(query);
        for (char *w = strtok(copy, "+&"); w && count < 64; w = strtok(NULL, "+&")) {
            decode(w);
            words[count++] = w;
        }
    } else {
        for (int i = 1; i < argc && count < 64; ++i) words[count++] = argv[i];
    }
    if (cgi) {
        printf("Content-type: text/plain\r\n");
        for (int i = 0; i + 1 < count; ++i) {
            if (strcmp(words[i], "header") == 0) printf("%s\r\n", words[i + 1]);
            if (strcmp(words[i], "longheader") == 0) {
                printf("X-Long: ");
                for (long n = atol(words[i + 1]); n > 0; --n) putchar('A');
                printf("Set-Cookie: injected=1\r\n");
            }
        }
        printf("\r\n");
        fflush(stdout);
    }
    memset(block, 'x', sizeof block);
    for (int i = 0; i < count; ++i) {
        if (strcmp(words[i], "lines") == 0 && i + 2 < count) {
            long n = atol(words[i + 1]), ms = atol(words[i + 2]);
            for (long k = 1; k <= n; ++k) {
                char line[32];
                int len = snprintf(line, sizeof line, "line %ld\n", k);
                put(line, (size_t)len);
                if (k < n) sleep_ms(ms);
            }
            i += 2;
        }
        else if (strcmp(words[i], "bytes") == 0 && i + 1 < count) {
            long long n = atoll(words[i + 1]);
            while (n > 0) {
                size_t piece = n < (long long)sizeof block ? (size_t)n : sizeof block;
                put(block, piece);
                n -= (long long)piece;
            }
            ++i;
        }
        else if (strcmp(words[i], "pieces") == 0 && i + 1 < count) {
            for (long k = 0, n = atol(words[i + 1]); k < n; ++k) {
                memset(block, 'a' + (int)(k % 26), sizeof block);
                put(block, sizeof block);
            }
            memset(block, 'x', sizeof block);
            ++i;
        }
        else if (strcmp(words[i], "echo") == 0) {
            ssize_t n;
            while ((n = read(0, block, sizeof block)) > 0) put(block, (size_t)n);
        }
        else if (strcmp(words[i], "header") == 0 || strcmp(words[i], "longheader") == 0) {
            ++i;
        }
        else if (strcmp(words[i], "trap") == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
