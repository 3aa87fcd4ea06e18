/*
 * The runtime library's own lines in Apache's log, and the message of its
 * latest failure.
 */
#ifndef TESSARO_RUNTIME_LOG_H
#define TESSARO_RUNTIME_LOG_H

#include "module.h"

#include <cstddef>

namespace tessaro {

/*
 * The runtime's own lines (failure lines, warnings) go where the thread is
 * working: to the directive being applied, which reports the cause itself; to
 * the request being served, whose entry carries the cause (the line itself is
 * kept at level debug); else to the server's log.
 */
struct runtime_scope {
    cmd_parms *cmd;
    request_rec *r;
    const char *refusal; /* a directive's first error line */
};

extern constinit thread_local runtime_scope *current_scope;

class scoped_runtime {
public:
    explicit scoped_runtime(runtime_scope *scope) : outer_(current_scope) { current_scope = scope; }
    ~scoped_runtime() { current_scope = outer_; }
    scoped_runtime(const scoped_runtime &) = delete;
    scoped_runtime &operator=(const scoped_runtime &) = delete;

private:
    runtime_scope *outer_;
};

/* The runtime's message handler, set in pre_config. */
void runtime_message(void *, int level, const char *line, size_t);
apr_status_t forget_runtime_messages(void *);

const char *runtime_cause(apr_pool_t *pool);

}  // namespace tessaro

#endif
