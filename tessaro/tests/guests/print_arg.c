/* Writes its first argument to standard output, decoding the escapes \n, \r,
 * \0 and \\, so that a configuration line can spell any output. */
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc < 2) return 0;
    for (const char *p = argv[1]; *p; ++p) {
        char c = *p;
        if (c == '\\' && p[1]) {
            switch (*++p) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case '0': c = '\0'; break;
            default: c = *p; break;
            }
        }
        fputc(c, stdout);
    }
    return 0;
}
