/*
 * A run's standard error, logged through its request.
 */
#ifndef TESSARO_GUEST_STDERR_H
#define TESSARO_GUEST_STDERR_H

#include "module.h"

namespace tessaro {

struct guest_stderr;

/* A guest's bytes as the text of an error log entry. */
const char *line_text(apr_pool_t *pool, const char *data, apr_size_t len);

guest_stderr *guest_stderr_attach(request_rec *r, const char *executionctx_id);
void guest_stderr_finish(guest_stderr *log);

}  // namespace tessaro

#endif
