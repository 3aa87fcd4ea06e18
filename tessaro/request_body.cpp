/*
 * Supplies the request's body to the guest as its standard input, either straight from Apache's
 * input filters or from a copy kept beforehand. Both ways share one request_body: spool_body fills
 * it and marks it spooled before the run, and from then on read_body takes bytes from the copy
 * instead of the filters. Reads return a byte count, 0 at the end and -1 on failure. A failed
 * filter read during the run also leaves its HTTP status in the body, where content_handler looks
 * once the run is over.
 */
#include "request_body.h"

#include "response_stream.h"
#include "stop_signals.h"

#include "http_protocol.h"

#include "apr_strings.h"

#include <cstring>

namespace tessaro {

namespace {

/*
 * The request body. With a Content-Length the guest reads it from the
 * input filters as it reads its standard input; a chunked body is read whole
 * first, so that CONTENT_LENGTH can be given, and kept in memory up to
 * SPOOL_MEMORY bytes, the rest in a temporary file.
 */
constexpr apr_size_t BODY_READ_SIZE = 65536;
constexpr apr_size_t SPOOL_MEMORY = 64 * 1024;

/* Maps a failed read to its HTTP status; an input filter that answered the
 * client itself (a body over LimitRequestBody) left that status in r. */
int body_read_status(request_rec *r, apr_status_t rv)
{
    int status = ap_map_http_request_error(rv, HTTP_BAD_REQUEST);
    // For example, 413 in r->status replaces AP_FILTER_ERROR, while a status below 400 leaves the
    // filter code as it is.
    if (status == AP_FILTER_ERROR && r->status >= 400) status = r->status;
    return status;
}

// Serves memory before the file and never joins the two in one call, so a read may be short before
// the end. A body of 70000 bytes read with a capacity of 40000 comes as 40000, 25536 and then 4464
// from the file.
int64_t read_spooled(request_body *body, char *buffer, apr_size_t capacity)
{
    if (body->mem_pos < body->mem_len) {
        apr_size_t n = body->mem_len - body->mem_pos;
        if (n > capacity) n = capacity;
        memcpy(buffer, body->mem + body->mem_pos, n);
        body->mem_pos += n;
        return static_cast<int64_t>(n);
    }
    if (!body->file) return 0;
    apr_size_t n = capacity;
    apr_status_t rv = apr_file_read(body->file, buffer, &n);
    if (rv == APR_EOF) return 0;
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, body->r,
                      "content_handler() - ERROR! Couldn't read the spooled request body");
        return -1;
    }
    return static_cast<int64_t>(n);
}

/* The runtime's reader of the guest's standard input. */
int64_t read_body_piece(request_body *body, char *buffer, size_t capacity)
{
    if (body->spooled) return read_spooled(body, buffer, capacity);
    request_rec *r = body->r;
    // A failure is lasting: later reads return -1 without asking the filters again.
    if (body->status != OK) return -1;
    if (capacity > BODY_READ_SIZE) capacity = BODY_READ_SIZE;
    // Goes round again when a brigade yielded no bytes, since returning 0 would tell the guest
    // that its input has ended.
    while (!body->eos) {
        if (APR_BRIGADE_EMPTY(body->bb)) {
            apr_status_t rv = ap_get_brigade(r->input_filters, body->bb, AP_MODE_READBYTES, APR_NONBLOCK_READ,
                                             static_cast<apr_off_t>(capacity));
            if (APR_STATUS_IS_EAGAIN(rv) || (rv == APR_SUCCESS && APR_BRIGADE_EMPTY(body->bb))) {
                /* Nothing has arrived: what the guest wrote goes out before it waits. */
                apr_brigade_cleanup(body->bb);
                if (body->out && receive_output(body->out, NULL, 0) != 0) return -1;
                // Lives to the end of this block, so it covers the blocking read and not the
                // copying below.
                stop_signals_open open;
                rv = ap_get_brigade(r->input_filters, body->bb, AP_MODE_READBYTES, APR_BLOCK_READ,
                                    static_cast<apr_off_t>(capacity));
            }
            if (rv != APR_SUCCESS) {
                apr_brigade_cleanup(body->bb);
                body->status = body_read_status(r, rv);
                return -1;
            }
        }
        apr_size_t got = 0;
        while (!APR_BRIGADE_EMPTY(body->bb) && got < capacity) {
            apr_bucket *b = APR_BRIGADE_FIRST(body->bb);
            // Bytes gathered before the end marker are still returned by this call; eos makes the
            // next one return 0.
            if (APR_BUCKET_IS_EOS(b)) {
                body->eos = true;
                apr_brigade_cleanup(body->bb);
                break;
            }
            const char *piece;
            apr_size_t len;
            apr_status_t rv = apr_bucket_read(b, &piece, &len, APR_BLOCK_READ);
            if (rv != APR_SUCCESS) {
                apr_brigade_cleanup(body->bb);
                body->status = body_read_status(r, rv);
                return -1;
            }
            // The part that doesn't fit stays in the brigade for the next call. With capacity
            // 4096, got 1000 and a bucket of 5000 bytes, 3096 are copied and 1904 remain.
            if (len > capacity - got) {
                apr_bucket_split(b, capacity - got);
                len = capacity - got;
            }
            memcpy(buffer + got, piece, len);
            got += len;
            apr_bucket_delete(b);
        }
        if (got > 0) return static_cast<int64_t>(got);
    }
    return 0;
}

}  // namespace

/* Reads a chunked body whole: OK, or the HTTP status of the failure. */
/* The runtime's reader of the guest's standard input. */
int64_t read_body(void *data, char *buffer, size_t capacity)
{
    auto *body = static_cast<request_body *>(data);
    int64_t got = read_body_piece(body, buffer, capacity);
    // content_handler raises the run report's stdin_bytes to this count when the report shows
    // fewer.
    if (got > 0) body->given += static_cast<apr_uint64_t>(got);
    return got;
}

int spool_body(request_body *body)
{
    request_rec *r = body->r;
    body->spooled = true;
    body->mem = static_cast<char *>(apr_palloc(r->pool, SPOOL_MEMORY));
    apr_bucket_brigade *bb = body->bb;
    for (;;) {
        apr_status_t rv;
        {
            stop_signals_open open;
            rv = ap_get_brigade(r->input_filters, bb, AP_MODE_READBYTES, APR_BLOCK_READ, BODY_READ_SIZE);
        }
        if (rv != APR_SUCCESS) {
            apr_brigade_cleanup(bb);
            return body_read_status(r, rv);
        }
        for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
            if (APR_BUCKET_IS_EOS(b)) {
                apr_brigade_cleanup(bb);
                // Writing left the file position at the end; without the rewind read_spooled would
                // meet the end of file at once.
                if (body->file) {
                    apr_off_t start = 0;
                    rv = apr_file_seek(body->file, APR_SET, &start);
                    if (rv != APR_SUCCESS) goto file_failed;
                }
                return OK;
            }
            if (APR_BUCKET_IS_METADATA(b)) continue;
            const char *piece;
            apr_size_t len;
            rv = apr_bucket_read(b, &piece, &len, APR_BLOCK_READ);
            if (rv != APR_SUCCESS) {
                apr_brigade_cleanup(bb);
                return body_read_status(r, rv);
            }
            body->length += static_cast<apr_off_t>(len);
            // Memory fills up before the file gets anything, which is the order read_spooled
            // relies on. With 60000 bytes held, a piece of 10000 puts 5536 in memory and 4464 in
            // the file; after that in_mem is 0.
            apr_size_t in_mem = SPOOL_MEMORY - body->mem_len;
            if (in_mem > len) in_mem = len;
            memcpy(body->mem + body->mem_len, piece, in_mem);
            body->mem_len += in_mem;
            if (in_mem == len) continue;
            if (!body->file) {
                const char *dir = NULL;
                rv = apr_temp_dir_get(&dir, r->pool);
                if (rv != APR_SUCCESS) goto file_failed;
                // apr_file_mktemp writes the final name over the X's, so the template has to be a
                // writable string.
                char *name = apr_pstrcat(r->pool, dir, "/tessaro-body-XXXXXX", NULL);
                rv = apr_file_mktemp(&body->file, name,
                                     APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL |
                                         APR_FOPEN_DELONCLOSE | APR_FOPEN_BUFFERED,
                                     r->pool);
                if (rv != APR_SUCCESS) goto file_failed;
            }
            rv = apr_file_write_full(body->file, piece + in_mem, len - in_mem, NULL);
            if (rv != APR_SUCCESS) goto file_failed;
        }
        // Buckets are not deleted as they are read, so the brigade is emptied here before the next
        // fetch.
        apr_brigade_cleanup(bb);
        continue;
    // Reached only by goto, with rv holding the file error; a failure to store the body answers
    // 500, not a read error's status.
    file_failed:
        apr_brigade_cleanup(bb);
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                      "content_handler() - ERROR! Couldn't keep the request body in a temporary file");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
}

// The cut flag only changes the wording; ending the response is left to the caller.
void log_body_failure(request_rec *r, int status, bool cut)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "content_handler() - ERROR! Couldn't read HTTP Request Body! (HTTP status %d)%s", status,
                  cut ? "; the response had begun: it is cut and the connection closed" : "");
}

}  // namespace tessaro
