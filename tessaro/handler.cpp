#include "handler.h"

#include "cgi_response.h"
#include "cgi_vars.h"
#include "dir_config.h"
#include "guest_stderr.h"
#include "htaccess_policy.h"
#include "request_body.h"
#include "response_stream.h"
#include "run_failure.h"
#include "runtime_log.h"
#include "server_status.h"
#include "stop_signals.h"

#include "http_core.h"
#include "http_protocol.h"
#include "util_script.h"

#include "apr_strings.h"

#include <corvane.h>

#include <cstring>
#include <initializer_list>

namespace tessaro {

namespace {

const char *const HANDLER_NAME = "wasm-handler";

/* Gives the context the bounds of the request's sections; returns the time
 * limit and sets *directive to what it comes from. */
apr_uint64_t apply_bounds(request_rec *r, const context_config *rec, const char *executionctx_id,
                          const char **directive)
{
    /* Without WasmTimeout a run may take as long as the server waits for
     * its clients, as with Apache's own CGI modules; so may one whose limit
     * an .htaccess file set with none above it. */
    apr_uint64_t server_ms = static_cast<apr_uint64_t>(apr_time_as_msec(r->server->timeout));
    if (!server_ms) server_ms = 1;
    apr_uint64_t timeout_ms = rec->timeout_ms;
    *directive = "WasmTimeout";
    if (!timeout_ms || (rec->timeout_unbounded_above && timeout_ms > server_ms)) {
        timeout_ms = server_ms;
        *directive = "Timeout";
    }
    if (wasm_executionctx_timeout_set(executionctx_id, timeout_ms) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't set the time limit of Wasm execution context '%s'! %s",
                      executionctx_id, runtime_cause(r->pool));
    }
    if ((rec->max_memory && wasm_executionctx_max_memory_set(executionctx_id, rec->max_memory) != 0) ||
        (rec->max_output && wasm_executionctx_max_output_set(executionctx_id, rec->max_output) != 0) ||
        (rec->max_files && wasm_executionctx_max_files_set(executionctx_id, rec->max_files) != 0)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't set the bounds of Wasm execution context '%s'! %s",
                      executionctx_id, runtime_cause(r->pool));
    }
    return timeout_ms;
}

/* quiet: the run was ended here, so the runtime has already let the context go. */
void release_execution_ctx(request_rec *r, const char *executionctx_id, bool quiet = false)
{
    if (wasm_executionctx_deallocate(executionctx_id) != 0 && !quiet) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't deallocate Wasm execution context: '%s' %s",
                      executionctx_id, runtime_cause(r->pool));
    }
    wasm_return_const_char_ownership(executionctx_id);
}

/* CGI mode: the request's variables as environment, its body as stdin. */
int prepare_cgi_run(request_rec *r, const context_config *rec, const char *executionctx_id,
                    response_stream *out, request_body *body)
{
    body->r = r;
    body->out = out;
    body->status = OK;
    int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    bool present = rc == OK && ap_should_client_block(r);
    if (present) body->bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    /* A chunked body is read first, so that it has a length to show. */
    if (rc == OK && present && r->read_chunked) rc = spool_body(body);
    if (rc != OK) {
        log_body_failure(r, rc);
        return rc;
    }

    ap_add_common_vars(r);
    ap_add_cgi_vars(r);
    if (present && !apr_table_get(r->subprocess_env, "CONTENT_LENGTH")) {
        apr_table_setn(r->subprocess_env, "CONTENT_LENGTH",
                       apr_psprintf(r->pool, "%" APR_OFF_T_FMT, body->length));
    }
    if (rec->map_filenames) map_cgi_filenames(r, rec);
    add_cgi_variables(r, executionctx_id);

    /* Without a body, standard input stays a new context's: empty. */
    if (present && wasm_executionctx_stdin_reader_set(executionctx_id, read_body, body) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't set HTTP Request Body as stdin! %s",
                      runtime_cause(r->pool));
    }
    return OK;
}

/*
 * The type Apache guessed from the module file's name (application/wasm) or
 * gave a directory names the file, not what the module prints: the response
 * goes out without it, unless ForceType set it. Other types (AddType for
 * the URL's name) stay; a CGI script's Content-type replaces any.
 */
void drop_module_file_type(request_rec *r)
{
    if (!r->content_type) return;
    auto *core = static_cast<const core_dir_config *>(ap_get_core_module_config(r->per_dir_config));
    if (core->mime_type && strcasecmp(core->mime_type, "none") != 0) return;
    size_t len = strcspn(r->content_type, "; \t");
    for (const char *type : {"application/wasm", DIR_MAGIC_TYPE}) {
        if (strlen(type) == len && strncasecmp(r->content_type, type, len) == 0) {
            r->content_type = NULL;
            return;
        }
    }
}

}  // namespace

int content_handler(request_rec *r)
{
    if (!r->handler || strcmp(r->handler, HANDLER_NAME) != 0) return DECLINED;
    stop_signals_held held;

    /* HEAD runs like GET, so that both get the same status and headers;
     * Apache drops the body. */
    auto *rec = static_cast<const context_config *>(
        ap_get_module_config(r->per_dir_config, &tessaro_module));
    runtime_scope scope{NULL, r, NULL};
    scoped_runtime in(&scope);
    int refused = apply_htaccess(r, rec);
    if (refused != OK) return refused;
    const char *module = module_path_of(rec) ? module_path_of(rec) : "(no WasmModule)";
    apr_table_setn(r->notes, "tessaro-module", module_path_of(rec) ? module : "");
    if (rec->module_missing) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't run %s: its WasmModule did not load when the configuration "
                      "was read (%s)", rec->module_missing, rec->module_failed ? rec->module_failed : "?");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    const char *executionctx_id = wasm_executionctx_create_from_config(rec->config_id);
    if (strncmp(executionctx_id, "ERROR!", 6) == 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't create a Wasm execution context for %s! %s", module,
                      runtime_cause(r->pool));
        wasm_return_const_char_ownership(executionctx_id);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    guest_stderr *stderr_log = guest_stderr_attach(r, executionctx_id);
    drop_module_file_type(r);
    response_stream *out = response_stream_attach(r, rec, executionctx_id);

    auto *body = static_cast<request_body *>(apr_pcalloc(r->pool, sizeof(request_body)));
    body->status = OK;
    if (rec->cgi_enabled) {
        int rc = prepare_cgi_run(r, rec, executionctx_id, out, body);
        if (rc != OK) {
            release_execution_ctx(r, executionctx_id);
            return rc;
        }
    }

    const char *limit_directive = NULL;
    apr_uint64_t timeout_ms = apply_bounds(r, rec, executionctx_id, &limit_directive);

    const char *output = NULL;
    uint32_t output_len = 0;
    int rc = wasm_executionctx_run(executionctx_id, &output, &output_len);
    wasm_run_report report;
    wasm_executionctx_last_run_report_get(&report);
    if (body->given > report.stdin_bytes) report.stdin_bytes = body->given;
    guest_stderr_finish(stderr_log);
    account_run(r, rec, report);
    if (output) wasm_return_const_char_ownership(output);  /* streamed: nothing in it */
    bool timed_out = rc != 0 && report.cause == WASM_RUN_TIME_LIMIT;
    /* A run ended because the client went away is not a failure. A failed
     * run is one entry: it has also let its context go, and what it wrote
     * is not parsed. */
    if (rc != 0 && !(out && out->client_gone) && body->status == OK) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't run Wasm execution context '%s'! %s: %s%s", executionctx_id,
                      module, run_failure_in_words(r, rec, report, timeout_ms, limit_directive),
                      out && out->sent ? "; the response had begun: it is cut and the connection closed" : "");
    }
    if (body->status != OK) log_body_failure(r, body->status, out && out->sent);
    if (out && out->client_gone) {
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                      "content_handler() - The client went away; the run of Wasm execution context '%s' %s",
                      executionctx_id, rc != 0 ? "was ended at its next write" : "had ended");
    }
    if (rc == 0) release_execution_ctx(r, executionctx_id);
    else wasm_return_const_char_ownership(executionctx_id);
    if (!out) return HTTP_INTERNAL_SERVER_ERROR;
    if (out->client_gone) return OK;
    /* A body that could not be read whole fails the request as a failed
     * run would, with the status Apache gives the read error. */
    if (body->status != OK) {
        if (out->sent) {
            abort_response(out, HTTP_BAD_GATEWAY);
            return OK;
        }
        apr_brigade_cleanup(out->bb);
        r->status_line = NULL;
        return body->status;
    }
    if (rc == 0 && out->state == stream_state::stopped) return out->answer;
    if (rc == 0 && out->state == stream_state::headers) {
        /* The output ended before the blank line of its header block. */
        parse_cgi_headers(out, out->head_len, true);
        if (out->state == stream_state::stopped) return out->answer;
    }
    if (rc != 0) {
        if (out->sent) {
            abort_response(out, timed_out ? HTTP_GATEWAY_TIME_OUT : HTTP_BAD_GATEWAY);
            return OK;
        }
        apr_brigade_cleanup(out->bb);
        r->status_line = NULL;
        return timed_out ? HTTP_GATEWAY_TIME_OUT : HTTP_INTERNAL_SERVER_ERROR;
    }
    finish_response(out);
    return OK;
}

}  // namespace tessaro
