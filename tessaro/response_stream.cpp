#include "response_stream.h"

#include "cgi_response.h"
#include "runtime_log.h"
#include "stop_signals.h"

#include "http_protocol.h"
#include "http_request.h"

#include <corvane.h>

namespace tessaro {

namespace {

/*
 * The response, sent as the guest writes it. What the guest writes is
 * gathered in a brigade (small writes coalesce in its buckets) and passed to
 * the output filters when STREAM_THRESHOLD bytes are held, when the guest is
 * about to wait (a sleep, or a read of a body that has not arrived yet) and at
 * the end of the run, together with the end of the stream: a response that
 * fits under the threshold reaches the filters whole, framed with its length.
 * In CGI mode the header block is gathered first and parsed by Apache's
 * parser; the body follows.
 */
constexpr apr_size_t STREAM_THRESHOLD = 64 * 1024;

/* A plain-mode answer to a Range request is held up to this size, so that
 * Apache's byte-range filter sees it whole (with its end); a longer one is
 * streamed, and answered whole (200). */
constexpr apr_size_t RANGE_HOLD_LIMIT = 4 * 1024 * 1024;

/* Passes what is held on, with a FLUSH bucket if asked; false when the
 * client has gone away. */
bool pass_on(response_stream *s, bool flush)
{
    if (s->client_gone) return false;
    request_rec *r = s->r;
    if (flush) APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_flush_create(r->connection->bucket_alloc));
    if (APR_BRIGADE_EMPTY(s->bb)) return true;
    apr_status_t rv;
    {
        stop_signals_open open;
        rv = ap_pass_brigade(r->output_filters, s->bb);
    }
    apr_brigade_cleanup(s->bb);
    s->pending = 0;
    s->sent = true;
    if (rv != APR_SUCCESS || r->connection->aborted) s->client_gone = true;
    return !s->client_gone;
}

}  // namespace

/* Returns 0 to go on, 1 to end the run. */
int stream_body(response_stream *s, const char *bytes, apr_size_t count)
{
    if (count == 0) return 0;
    if (!s->hold && s->pending + count >= STREAM_THRESHOLD) {
        /* Goes on at once from where the guest wrote it, with what was
         * gathered before: the core output filter copies only what it
         * cannot send now. */
        if (s->client_gone) return 1;
        APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_transient_create(bytes, count, s->r->connection->bucket_alloc));
        s->pending += count;
        return pass_on(s, false) ? 0 : 1;
    }
    apr_brigade_write(s->bb, NULL, NULL, bytes, count);
    s->pending += count;
    if (s->hold) {
        if (s->pending <= RANGE_HOLD_LIMIT) return 0;
        s->hold = false;
    }
    if (s->pending >= STREAM_THRESHOLD && !pass_on(s, false)) return 1;
    return 0;
}

/* The runtime's handler of the guest's standard output. */
int receive_output(void *data, const char *bytes, size_t count)
{
    auto *s = static_cast<response_stream *>(data);
    if (bytes == NULL) {
        /* The guest is about to wait: a stop that came is taken now, and
         * what it wrote goes out. */
        { stop_signals_open open; }
        if (s->state == stream_state::body && !s->hold && s->pending > 0 && !pass_on(s, true)) return 1;
        return 0;
    }
    switch (s->state) {
    case stream_state::headers:
        return gather_cgi_headers(s, bytes, count);
    case stream_state::body:
        return stream_body(s, bytes, count);
    case stream_state::stopped:
        break;  /* dropped */
    }
    return 0;
}

/* Sends the output to the stream instead of the context's buffer. */
response_stream *response_stream_attach(request_rec *r, const context_config *rec, const char *executionctx_id)
{
    auto *s = static_cast<response_stream *>(apr_pcalloc(r->pool, sizeof(response_stream)));
    s->r = r;
    s->bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    s->state = rec->cgi_enabled ? stream_state::headers : stream_state::body;
    s->head_scan = tessaro::CgiHeadScan(CGI_HEADER_LINE_MAX);
    s->answer = OK;
    /* Ranges of a plain response: Apache's byte-range filter needs the whole
     * response in one brigade. */
    s->hold = !rec->cgi_enabled && apr_table_get(r->headers_in, "Range") != NULL;
    if (wasm_executionctx_stdout_handler_set(executionctx_id, receive_output, s) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't stream the output of Wasm execution context '%s'! %s",
                      executionctx_id, runtime_cause(r->pool));
        return NULL;
    }
    return s;
}

/* Ends the response of a run that succeeded: the rest of the body with the
 * end of the stream (so that a response under the threshold is framed with
 * its length, and ranges can be cut from it), then a FLUSH below the
 * request's filters, so that the response leaves before Apache looks for the
 * connection's next request (held back, it would send every keep-alive
 * connection through the listener and back). */
void finish_response(response_stream *s)
{
    request_rec *r = s->r;
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_eos_create(list));
    if (!pass_on(s, false)) return;
    APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_flush_create(list));
    {
        stop_signals_open open;
        ap_pass_brigade(r->connection->output_filters, s->bb);
    }
    apr_brigade_cleanup(s->bb);
}

/* A run that failed after its status and headers went out: the response is
 * cut, as Apache's CGI modules do (an error bucket: no last chunk, and the
 * connection is closed). */
void abort_response(response_stream *s, int status)
{
    request_rec *r = s->r;
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    apr_brigade_cleanup(s->bb);
    r->connection->keepalive = AP_CONN_CLOSE;
    APR_BRIGADE_INSERT_TAIL(s->bb, ap_bucket_error_create(status, NULL, r->pool, list));
    APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_eos_create(list));
    pass_on(s, false);
}

}  // namespace tessaro
