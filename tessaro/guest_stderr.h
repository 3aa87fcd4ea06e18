/*
 * A run's standard error, logged through its request as Apache's CGI
 * modules log a script's: one entry per line, at level error, with the
 * client, in the virtual host's error log.
 */
#ifndef TESSARO_GUEST_STDERR_H
#define TESSARO_GUEST_STDERR_H

#include "httpd.h"

/* Bytes of standard error one run may log; the rest is counted, then
 * reported in one line. */
constexpr apr_size_t GUEST_STDERR_LIMIT = 64 * 1024;

/* A line longer than this is logged in several entries. */
constexpr apr_size_t GUEST_STDERR_LINE_MAX = 2048;

struct guest_stderr;

/* Routes the context's standard error to the request's log. Returns NULL
 * (and standard error stays the server's own) when the runtime refuses. */
guest_stderr *guest_stderr_attach(request_rec *r, const char *executionctx_id);

/* Logs the unfinished last line and how much was dropped; NULL is ignored. */
void guest_stderr_finish(guest_stderr *log);

#endif
