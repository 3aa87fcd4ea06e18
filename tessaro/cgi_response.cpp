#include "cgi_response.h"

#include "guest_stderr.h"
#include "response_stream.h"

#include "util_script.h"

#include "apr_lib.h"
#include "apr_strings.h"

#include <cstring>

namespace tessaro {

namespace {

/* The module file that answers the request, as its run noted it. */
const char *module_of(request_rec *r)
{
    const char *module = apr_table_get(r->notes, "tessaro-module");
    return module && *module ? module : "(no WasmModule)";
}

/* At most this many bytes of a guest's output go into an entry. */
constexpr apr_size_t EXCERPT_MAX = 40;

/* The start of text, escaped by the error log, as "excerpt" or "excerpt"... */
const char *excerpt(apr_pool_t *pool, const char *text, apr_size_t len)
{
    bool cut = len > EXCERPT_MAX;
    return apr_psprintf(pool, "\"%s\"%s", line_text(pool, text, cut ? EXCERPT_MAX : len), cut ? "..." : "");
}

void refuse_cgi_response(response_stream *s, const char *why)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, s->r, "ERROR! Invalid script response. %s; from %s", why,
                  module_of(s->r));
    s->state = stream_state::stopped;
    s->answer = HTTP_INTERNAL_SERVER_ERROR;
}

/* The value of the block's last Status header as Apache's parser takes it
 * (after the colon and any spaces), without the line's end; NULL when the
 * block has none. */
const char *status_sent(const char *block, apr_size_t block_len, apr_size_t *len)
{
    const char *value = NULL;
    const char *end = block + block_len;
    for (const char *line = block; line < end;) {
        const char *next = static_cast<const char *>(memchr(line, '\n', static_cast<apr_size_t>(end - line)));
        const char *stop = next ? next : end;
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<apr_size_t>(stop - line)));
        if (colon && colon - line == 6 && strncasecmp(line, "Status", 6) == 0) {
            value = colon + 1;
            while (value < stop && apr_isspace(*value)) ++value;
            const char *value_end = stop;
            while (value_end > value && apr_isspace(value_end[-1])) --value_end;
            *len = static_cast<apr_size_t>(value_end - value);
        }
        line = next ? next + 1 : end;
    }
    return value;
}

/* Three digits, alone or before the reason phrase. */
bool is_status_code(const char *value, apr_size_t len)
{
    for (apr_size_t i = 0; i < 3; ++i) {
        if (i >= len || !apr_isdigit(value[i])) return false;
    }
    return len == 3 || value[3] == ' ' || value[3] == '\t';
}

}  // namespace

/* Parses the gathered header block (whole, or cut short by the end of the
 * run) and decides the answer; then the body follows. */
void parse_cgi_headers(response_stream *s, apr_size_t block_len, bool cut_short)
{
    request_rec *r = s->r;
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    /* The response's brigade, empty until the body begins. */
    apr_bucket_brigade *bb = s->bb;
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(s->head, block_len, list));
    char buffer[MAX_STRING_LEN];
    buffer[0] = '\0';
    /* Apache's parser logs its own complaint under this module: it is kept
     * out of the log, so that the entry below is the only one. */
    const ap_logconf *logged = r->log;
    ap_logconf *quiet = ap_new_log_config(r->pool, logged);
    ap_set_module_loglevel(r->pool, quiet, APLOG_MODULE_INDEX, APLOG_CRIT);
    r->log = quiet;
    int rc = ap_scan_script_header_err_brigade_ex(r, bb, buffer, APLOG_MODULE_INDEX);
    r->log = logged;
    apr_brigade_cleanup(bb);
    s->state = stream_state::stopped;
    if (rc == HTTP_NOT_MODIFIED) {
        /* The request's validators match: 304 is the answer, as with
         * Apache's own CGI modules. */
        r->status = HTTP_NOT_MODIFIED;
        s->answer = OK;
        return;
    }
    if (rc == HTTP_PRECONDITION_FAILED) {
        s->answer = rc;
        return;
    }
    if (rc != OK && rc != HTTP_OK) {
        /* The buffer holds the line the parser stopped at. */
        apr_size_t line_len = strlen(buffer);
        const char *what = line_len > 0 && !strchr(buffer, ':') ? "a header line without a colon"
                           : cut_short ? "the output ended before the blank line after the headers"
                                       : "a header the server refuses";
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "ERROR! Invalid script response. %s%s%s (status %d)%s; from %s",
                      what, line_len ? ": " : "", line_len ? excerpt(r->pool, buffer, line_len) : "", rc,
                      r->content_type ? "" : "; no Content-type header before it", module_of(r));
        s->answer = HTTP_INTERNAL_SERVER_ERROR;
        return;
    }
    /* An interim status would be followed by a body that the client reads
     * as the next status line: a final response must be 2xx to 5xx. */
    if (r->status < HTTP_OK || r->status > 599) {
        /* The parser reads the number with atoi(): what the guest sent is
         * named when it is not a status code at all ("banana" reads as 0). */
        apr_size_t sent_len = 0;
        const char *sent = status_sent(s->head, block_len, &sent_len);
        if (sent && !is_status_code(sent, sent_len)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "ERROR! Invalid script response. Status header %s is not a status code; from %s",
                          excerpt(r->pool, sent, sent_len), module_of(r));
        }
        else {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "ERROR! Invalid script response. Status %d is not the status of a final response; from %s",
                          r->status, module_of(r));
        }
        r->status = HTTP_OK;
        r->status_line = NULL;
        s->answer = HTTP_INTERNAL_SERVER_ERROR;
        return;
    }
    /* The server frames the body it sends: the script's own framing would
     * describe a different body, or split the response. */
    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->err_headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "Transfer-Encoding");
    apr_table_unset(r->err_headers_out, "Transfer-Encoding");
    s->state = stream_state::body;
    s->answer = OK;
}

/* Gathers the header block; once its blank line has come, parses it and
 * streams what follows as the body. Lines Apache's parser would cut in two
 * are refused, so that no part of a line becomes a header of its own. */
int gather_cgi_headers(response_stream *s, const char *bytes, apr_size_t count)
{
    /* One byte past the block's limit shows that it was passed. */
    apr_size_t take = CGI_HEADER_BLOCK_MAX + 1 - s->head_len;
    if (take > count) take = count;
    take = s->head_scan.feed(bytes, take);
    if (take > s->head_cap - s->head_len) {
        apr_size_t wanted = s->head_cap ? s->head_cap : 1024;
        while (wanted - s->head_len < take) wanted *= 2;
        auto *grown = static_cast<char *>(apr_palloc(s->r->pool, wanted));
        if (s->head_len) memcpy(grown, s->head, s->head_len);
        s->head = grown;
        s->head_cap = wanted;
    }
    memcpy(s->head + s->head_len, bytes, take);
    s->head_len += take;

    switch (s->head_scan.state()) {
    case tessaro::CgiHeadScan::line_too_long:
        refuse_cgi_response(s, apr_psprintf(s->r->pool, "A header line is longer than %" APR_SIZE_T_FMT " bytes",
                                            CGI_HEADER_LINE_MAX));
        return 0;
    case tessaro::CgiHeadScan::done:
        parse_cgi_headers(s, s->head_len);
        if (s->state != stream_state::body) return 0;
        return stream_body(s, bytes + take, count - take);
    case tessaro::CgiHeadScan::more:
        break;
    }
    if (s->head_len > CGI_HEADER_BLOCK_MAX) {
        refuse_cgi_response(s, apr_psprintf(s->r->pool, "The header block is longer than %" APR_SIZE_T_FMT " bytes",
                                            CGI_HEADER_BLOCK_MAX));
    }
    return 0;
}

}  // namespace tessaro
