/*
 * The response, passed to the output filters as the guest writes it.
 */
#ifndef TESSARO_RESPONSE_STREAM_H
#define TESSARO_RESPONSE_STREAM_H

#include "dir_config.h"
#include "cgi_head.h"

#include "apr_buckets.h"

namespace tessaro {

enum class stream_state {
    headers,  /* CGI: gathering the header block */
    body,     /* passing the body on */
    stopped,  /* the answer is decided (a refused header block, a 304): the rest is dropped */
};

struct response_stream {
    request_rec *r;
    apr_bucket_brigade *bb;
    apr_size_t pending;   /* bytes in bb */
    stream_state state;
    bool hold;            /* keep everything for the byte-range filter */
    bool sent;            /* the status and headers went out */
    bool client_gone;
    int answer;           /* what the handler returns once the answer is decided */
    /* CGI header block so far */
    char *head;
    apr_size_t head_len, head_cap;
    tessaro::CgiHeadScan head_scan;
};

int stream_body(response_stream *s, const char *bytes, apr_size_t count);
int receive_output(void *data, const char *bytes, size_t count);
response_stream *response_stream_attach(request_rec *r, const context_config *rec, const char *executionctx_id);
void finish_response(response_stream *s);
void abort_response(response_stream *s, int status);

}  // namespace tessaro

#endif
