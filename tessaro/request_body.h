/*
 * The request body as a CGI run's standard input.
 */
#ifndef TESSARO_REQUEST_BODY_H
#define TESSARO_REQUEST_BODY_H

#include "module.h"

#include "apr_buckets.h"
#include "apr_file_io.h"

#include <cstdint>

namespace tessaro {

struct response_stream;

struct request_body {
    request_rec *r;
    response_stream *out;   /* flushed before a read that would wait */
    apr_bucket_brigade *bb;
    bool eos;
    int status;             /* HTTP status of a failed read, or OK */
    bool spooled;
    char *mem;
    apr_size_t mem_len, mem_pos;
    apr_file_t *file;       /* the rest of a spooled body, read from its start */
    apr_off_t length;
    apr_uint64_t given;     /* bytes the guest has read */
};

int64_t read_body(void *data, char *buffer, size_t capacity);
int spool_body(request_body *body);
void log_body_failure(request_rec *r, int status, bool cut = false);

}  // namespace tessaro

#endif
