#include "guest_stderr.h"

#include "apr_strings.h"

#include <corvane.h>

#include <cstring>

namespace tessaro {

namespace {

/* A run's standard error is logged through its request, as Apache's CGI
 * modules log a script's: one entry per line, at level error, with the
 * client, in the virtual host's error log. */

/* Bytes of standard error one run may log; the rest is counted, then
 * reported in one line. */
constexpr apr_size_t GUEST_STDERR_LIMIT = 64 * 1024;

/* A line longer than this is logged in several entries. */
constexpr apr_size_t GUEST_STDERR_LINE_MAX = 2048;

}  // namespace

struct guest_stderr {
    request_rec *r;
    apr_size_t taken;    /* bytes accepted, at most GUEST_STDERR_LIMIT */
    apr_uint64_t dropped;
    apr_size_t line_len;
    char *line;          /* GUEST_STDERR_LINE_MAX bytes, taken at the first write */
};

namespace {

void log_line(guest_stderr *log)
{
    apr_size_t len = log->line_len;
    log->line_len = 0;
    if (len > 0 && log->line[len - 1] == '\r') --len;
    if (len == 0) return;
    request_rec *r = log->r;
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "stderr from %s: %s", r->uri,
                  line_text(r->pool, log->line, len));
}

void receive(void *data, const char *bytes, size_t count)
{
    auto *log = static_cast<guest_stderr *>(data);
    apr_size_t room = GUEST_STDERR_LIMIT - log->taken;
    apr_size_t take = count < room ? count : room;
    log->dropped += count - take;
    log->taken += take;
    if (take > 0 && !log->line) log->line = static_cast<char *>(apr_palloc(log->r->pool, GUEST_STDERR_LINE_MAX));
    while (take > 0) {
        const void *nl = memchr(bytes, '\n', take);
        apr_size_t piece = nl ? static_cast<apr_size_t>(static_cast<const char *>(nl) - bytes) : take;
        while (piece > 0) {
            apr_size_t n = GUEST_STDERR_LINE_MAX - log->line_len;
            if (n > piece) n = piece;
            memcpy(log->line + log->line_len, bytes, n);
            log->line_len += n;
            bytes += n;
            take -= n;
            piece -= n;
            if (log->line_len == GUEST_STDERR_LINE_MAX) log_line(log);
        }
        if (nl) {
            log_line(log);
            ++bytes;
            --take;
        }
    }
}

}  // namespace

/* The error log escapes control bytes, backslashes and non-ASCII bytes
 * itself, so that a guest cannot forge entries; a NUL byte, which would end
 * the message, becomes U+FFFD. */
const char *line_text(apr_pool_t *pool, const char *data, apr_size_t len)
{
    apr_size_t nuls = 0;
    for (apr_size_t i = 0; i < len; ++i) nuls += data[i] == '\0';
    auto *out = static_cast<char *>(apr_palloc(pool, len + 2 * nuls + 1));
    char *p = out;
    for (apr_size_t i = 0; i < len; ++i) {
        if (data[i] == '\0') {
            memcpy(p, "\xef\xbf\xbd", 3);
            p += 3;
        }
        else {
            *p++ = data[i];
        }
    }
    *p = '\0';
    return out;
}

/* Routes the context's standard error to the request's log. Returns NULL
 * (and standard error stays the server's own) when the runtime refuses. */
guest_stderr *guest_stderr_attach(request_rec *r, const char *executionctx_id)
{
    auto *log = static_cast<guest_stderr *>(apr_palloc(r->pool, sizeof(guest_stderr)));
    log->r = r;
    log->taken = 0;
    log->dropped = 0;
    log->line_len = 0;
    log->line = NULL;
    if (wasm_executionctx_stderr_handler_set(executionctx_id, receive, log) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "guest_stderr_attach() - WARNING! The module's standard error goes to the server's own");
        return NULL;
    }
    return log;
}

/* Logs the unfinished last line and how much was dropped; NULL is ignored. */
void guest_stderr_finish(guest_stderr *log)
{
    if (!log) return;
    log_line(log);
    if (log->dropped > 0) {
        request_rec *r = log->r;
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "stderr from %s: %" APR_UINT64_T_FMT " more bytes dropped (a run logs at most %"
                      APR_SIZE_T_FMT " bytes of standard error)",
                      r->uri, log->dropped, GUEST_STDERR_LIMIT);
    }
}

}  // namespace tessaro
