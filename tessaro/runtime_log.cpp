#include "runtime_log.h"

#include "http_main.h"

#include "apr_strings.h"

#include <corvane.h>

namespace tessaro {

constinit thread_local runtime_scope *current_scope = nullptr;

void runtime_message(void *, int level, const char *line, size_t)
{
    const bool warning = level == WASM_MESSAGE_WARNING;
    runtime_scope *scope = current_scope;
    if (scope && scope->cmd) {
        if (!warning && !scope->refusal) scope->refusal = apr_pstrdup(scope->cmd->temp_pool, line);
        ap_log_error(APLOG_MARK, warning ? APLOG_WARNING : APLOG_DEBUG, 0, scope->cmd->server, "%s", line);
    }
    else if (scope && scope->r) {
        ap_log_rerror(APLOG_MARK, warning ? APLOG_WARNING : APLOG_DEBUG, 0, scope->r, "%s", line);
    }
    else if (scope) {
        /* A call whose failure the caller logs itself. */
        ap_log_error(APLOG_MARK, warning ? APLOG_WARNING : APLOG_DEBUG, 0, ap_server_conf, "%s", line);
    }
    else {
        ap_log_error(APLOG_MARK, warning ? APLOG_WARNING : APLOG_ERR, 0, ap_server_conf, "%s", line);
    }
}

/* The module may be unloaded at a restart while the runtime stays. */
apr_status_t forget_runtime_messages(void *)
{
    wasm_message_handler_set(NULL, NULL);
    return APR_SUCCESS;
}

/* The runtime's message for its latest failure on this thread, in pool. */
const char *runtime_cause(apr_pool_t *pool)
{
    const char *cause = wasm_last_error_get();
    if (!cause) return "(no message from the runtime)";
    const char *copy = apr_pstrdup(pool, cause);
    wasm_return_const_char_ownership(cause);
    return copy;
}

}  // namespace tessaro
