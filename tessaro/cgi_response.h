/*
 * A CGI response's header block, gathered from the guest's output and
 * parsed by Apache's parser into the response's status and headers.
 */
#ifndef TESSARO_CGI_RESPONSE_H
#define TESSARO_CGI_RESPONSE_H

#include "module.h"

namespace tessaro {

/* A CGI header line (with its line feed) that Apache's parser reads whole,
 * and the size of a whole header block. */
constexpr apr_size_t CGI_HEADER_LINE_MAX = MAX_STRING_LEN - 2;
constexpr apr_size_t CGI_HEADER_BLOCK_MAX = 256 * 1024;

struct response_stream;

void parse_cgi_headers(response_stream *s, apr_size_t block_len, bool cut_short = false);
int gather_cgi_headers(response_stream *s, const char *bytes, apr_size_t count);

}  // namespace tessaro

#endif
