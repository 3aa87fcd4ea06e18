/* CGI mode: a form that is shown on GET and answered on POST. The CGI
 * variables are the environment, the request body is standard input. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The caller must have checked c with isxdigit. Letters of either case work: 'B' becomes 'b' - 'a'
   + 10 = 11. */
static int hex(int c)
{
    return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
}

/* Decodes one application/x-www-form-urlencoded value in place. */
static void url_decode(char *s)
{
    /* Writing never overtakes reading, since each byte written uses up one or three read: "%41+b"
       becomes "A b". A '%' without two hex digits after it is kept as it stands. */
    char *out = s;
    for (; *s; ++s) {
        if (*s == '+') {
            *out++ = ' ';
        }
        else if (*s == '%' && isxdigit((unsigned char)s[1]) && isxdigit((unsigned char)s[2])) {
            *out++ = (char)(hex(s[1]) * 16 + hex(s[2]));
            s += 2;
        }
        else {
            *out++ = *s;
        }
    }
    *out = '\0';
}

/* The decoded value of field name in a form text, or NULL. */
static char *field(const char *form, const char *name)
{
    size_t len = strlen(name);
    for (const char *p = form; p && *p; p = strchr(p, '&'), p = p ? p + 1 : NULL) {
        /* The '=' must follow at once, so that "name" does not match "names=x". The first match
           wins. */
        if (strncmp(p, name, len) == 0 && p[len] == '=') {
            const char *v = p + len + 1;
            size_t n = strcspn(v, "&");
            /* The value is cut out before it is decoded, so an encoded '&' cannot end it:
               "name=A%26B&message=Hi" gives the 5 bytes "A%26B", then "A&B". The form text stays
               intact for the next lookup. */
            char *value = strndup(v, n);
            url_decode(value);
            return value;
        }
    }
    return NULL;
}

/* Double quotes are escaped because main also writes text into double-quoted attributes. */
static void put_html(const char *s)
{
    for (; *s; ++s) {
        switch (*s) {
        case '<': fputs("&lt;", stdout); break;
        case '>': fputs("&gt;", stdout); break;
        case '&': fputs("&amp;", stdout); break;
        case '"': fputs("&quot;", stdout); break;
        default: putchar(*s);
        }
    }
}

static char *read_body(void)
{
    size_t size = 0, cap = 1024;
    char *body = malloc(cap);
    size_t n;
    /* One byte is kept back for the terminator. */
    while ((n = fread(body + size, 1, cap - size - 1, stdin)) > 0) {
        size += n;
        /* Without growth here the next fread would ask for 0 bytes and end the loop as if the
           input were over. After 1023 bytes cap becomes 2048, and the next read asks for 1024. */
        if (cap - size < 2) body = realloc(body, cap *= 2);
    }
    body[size] = '\0';
    return body;
}

int main(void)
{
    const char *method = getenv("REQUEST_METHOD");
    const char *script = getenv("SCRIPT_NAME");
    printf("Content-type: text/html; charset=utf-8\r\n\r\n");
    printf("<!DOCTYPE html>\n<html><head><title>Guest book</title></head><body>\n");
    if (method && strcmp(method, "POST") == 0) {
        char *body = read_body();
        char *name = field(body, "name");
        char *message = field(body, "message");
        printf("<h1>Thank you, ");
        /* A missing name and an empty one are treated alike. */
        put_html(name && *name ? name : "stranger");
        printf("!</h1>\n<p>You wrote:</p>\n<blockquote>");
        put_html(message ? message : "");
        printf("</blockquote>\n<p><a href=\"");
        put_html(script ? script : "");
        printf("\">Back to the form</a></p>\n");
    }
    else {
        printf("<h1>Guest book</h1>\n<form method=\"post\" action=\"");
        put_html(script ? script : "");
        printf("\">\n<p><label>Name <input name=\"name\"></label></p>\n"
               "<p><label>Message <textarea name=\"message\"></textarea></label></p>\n"
               "<p><button>Send</button></p>\n</form>\n");
    }
    printf("</body></html>\n");
    return 0;
}
