/* CGI mode: a guest book kept in an SQLite database. GET lists the entries,
 * newest first; POST adds one and redirects back to the list. The database
 * file is named by GUESTBOOK_DB, in a directory the module may write; a lock
 * older than GUESTBOOK_STALE_LOCK_SECONDS (default 330) was left by a run that
 * was stopped and is taken over (vfs.c). */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sqlite3.h"
#include "vfs.h"

/* Concurrent requests wait this long for the database lock. */
#define BUSY_TIMEOUT_MS 5000
/* Apache's default Timeout is 60 s, Debian's 300 s. */
#define DEFAULT_STALE_LOCK_SECONDS 330
#define MAX_BODY 16384
#define MAX_NAME 100
#define MAX_MESSAGE 2000

static int hex(int c)
{
    return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
}

/* Decodes one application/x-www-form-urlencoded value in place. */
static void url_decode(char *s)
{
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

/* The decoded value of a form field, or NULL; the caller frees it. */
static char *field(const char *form, const char *name)
{
    size_t len = strlen(name);
    for (const char *p = form; p && *p; p = strchr(p, '&'), p = p ? p + 1 : NULL) {
        if (strncmp(p, name, len) == 0 && p[len] == '=') {
            const char *v = p + len + 1;
            char *value = strndup(v, strcspn(v, "&"));
            if (value) url_decode(value);
            return value;
        }
    }
    return NULL;
}

/* Leading and trailing white space removed, in place. */
static char *trim(char *s)
{
    while (isspace((unsigned char)*s)) ++s;
    size_t n = strlen(s);
    while (n > 0 && isspace((unsigned char)s[n - 1])) s[--n] = '\0';
    return s;
}

static void put_html(const char *s)
{
    for (; *s; ++s) {
        switch (*s) {
        case '<': fputs("&lt;", stdout); break;
        case '>': fputs("&gt;", stdout); break;
        case '&': fputs("&amp;", stdout); break;
        case '"': fputs("&quot;", stdout); break;
        case '\'': fputs("&#39;", stdout); break;
        default: putchar(*s);
        }
    }
}

/* An error page; the reason goes to standard error, that is the error log. */
static int fail(int status, const char *title, const char *detail)
{
    fprintf(stderr, "guestbook: %s: %s\n", title, detail);
    printf("Status: %d\r\nContent-type: text/html; charset=utf-8\r\n\r\n", status);
    printf("<!DOCTYPE html>\n<html><head><title>Guest book</title></head><body>\n<h1>");
    put_html(title);
    printf("</h1>\n</body></html>\n");
    return 0;
}

static char *read_body(void)
{
    const char *length = getenv("CONTENT_LENGTH");
    long want = length ? strtol(length, NULL, 10) : 0;
    if (want < 0 || want > MAX_BODY) return NULL;
    char *body = malloc((size_t)want + 1);
    if (!body) return NULL;
    size_t got = fread(body, 1, (size_t)want, stdin);
    body[got] = '\0';
    return body;
}

/* A lock older than this was left by a run that was stopped: it must be
 * longer than a run may last (WasmTimeout, else Apache's Timeout). */
static double stale_lock_seconds(void)
{
    const char *value = getenv("GUESTBOOK_STALE_LOCK_SECONDS");
    double seconds = value && *value ? strtod(value, NULL) : 0;
    return seconds > 0 ? seconds : DEFAULT_STALE_LOCK_SECONDS;
}

static sqlite3 *open_db(const char **error)
{
    const char *path = getenv("GUESTBOOK_DB");
    if (!path || !*path) {
        *error = "GUESTBOOK_DB names no database file";
        return NULL;
    }
    if (path[0] != '/') {
        *error = "GUESTBOOK_DB must be an absolute path";
        return NULL;
    }
    if (guestbook_vfs_register(stale_lock_seconds()) != SQLITE_OK) {
        *error = "SQLite's file system could not be set up";
        return NULL;
    }
    sqlite3 *db = NULL;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        *error = db ? sqlite3_errmsg(db) : "out of memory";
        return NULL;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    char *message = NULL;
    if (sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS entries ("
                     " id INTEGER PRIMARY KEY,"
                     " name TEXT NOT NULL,"
                     " message TEXT NOT NULL,"
                     " created TEXT NOT NULL DEFAULT (datetime('now')))",
                     NULL, NULL, &message) != SQLITE_OK) {
        static char copy[256];
        snprintf(copy, sizeof copy, "%s", message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        *error = copy;
        return NULL;
    }
    return db;
}

static int add_entry(sqlite3 *db, const char *script)
{
    char *body = read_body();
    if (!body) return fail(413, "The entry is too long", "request body over the limit");
    char *name_field = field(body, "name");
    char *message_field = field(body, "message");
    free(body);
    char *name = trim(name_field ? name_field : (char[]){""});
    char *message = trim(message_field ? message_field : (char[]){""});
    int rc;
    if (!*name || !*message || strlen(name) > MAX_NAME || strlen(message) > MAX_MESSAGE) {
        rc = fail(400, "Please give a name and a message", "an entry without a name or a message, or too long");
    }
    else {
        sqlite3_stmt *insert = NULL;
        if (sqlite3_prepare_v2(db, "INSERT INTO entries (name, message) VALUES (?, ?)", -1, &insert, NULL) !=
                SQLITE_OK ||
            sqlite3_bind_text(insert, 1, name, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_bind_text(insert, 2, message, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(insert) != SQLITE_DONE) {
            rc = fail(500, "The entry could not be saved", sqlite3_errmsg(db));
        }
        else {
            /* Post/Redirect/Get: reloading the page does not post again. */
            printf("Status: 303 See Other\r\nLocation: %s\r\nContent-type: text/plain\r\n\r\nSaved.\n", script);
            rc = 0;
        }
        sqlite3_finalize(insert);
    }
    free(name_field);
    free(message_field);
    return rc;
}

static int list_entries(sqlite3 *db, const char *script)
{
    sqlite3_stmt *select = NULL;
    if (sqlite3_prepare_v2(db, "SELECT name, message, created FROM entries ORDER BY id DESC LIMIT 100", -1,
                           &select, NULL) != SQLITE_OK)
        return fail(500, "The guest book could not be read", sqlite3_errmsg(db));
    printf("Content-type: text/html; charset=utf-8\r\n\r\n");
    printf("<!DOCTYPE html>\n<html><head><title>Guest book</title></head><body>\n"
           "<h1>Guest book</h1>\n<form method=\"post\" action=\"");
    put_html(script);
    printf("\">\n<p><label>Name <input name=\"name\" maxlength=\"%d\"></label></p>\n"
           "<p><label>Message <textarea name=\"message\" maxlength=\"%d\"></textarea></label></p>\n"
           "<p><button>Sign</button></p>\n</form>\n<ul class=\"entries\">\n",
           MAX_NAME, MAX_MESSAGE);
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        printf("<li><b>");
        put_html((const char *)sqlite3_column_text(select, 0));
        printf("</b> <small>");
        put_html((const char *)sqlite3_column_text(select, 2));
        printf("</small><p>");
        put_html((const char *)sqlite3_column_text(select, 1));
        printf("</p></li>\n");
    }
    printf("</ul>\n</body></html>\n");
    /* The page is already half written: the error goes to the log only. */
    if (rc != SQLITE_DONE) fprintf(stderr, "guestbook: reading the entries: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(select);
    return 0;
}

int main(void)
{
    const char *method = getenv("REQUEST_METHOD");
    const char *script = getenv("SCRIPT_NAME");
    if (!script || !*script) script = "/";
    const char *error = NULL;
    sqlite3 *db = open_db(&error);
    if (!db) return fail(500, "The guest book is unavailable", error);
    int rc;
    if (method && strcmp(method, "POST") == 0)
        rc = add_entry(db, script);
    else
        rc = list_entries(db, script);
    sqlite3_close(db);
    return rc;
}
