#include "module_load.h"

#include "runtime_log.h"

#include "http_main.h"

#include "apr_hash.h"
#include "apr_strings.h"

#include <corvane.h>

namespace tessaro {

namespace {

bool config_test() { return ap_state_query(AP_SQ_RUN_MODE) == AP_SQ_RM_CONFIG_TEST; }

/* A WasmModule that failed once the configuration was read: under the
 * configuration test, a syntax error in Apache's form; else an entry naming
 * its file and line. */
void module_failed(server_rec *s, const directive_origin &at, const char *message)
{
    if (config_test()) {
        ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_EMERG, 0, NULL, "Syntax error on line %d of %s:", at.line,
                     at.file);
        ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_EMERG, 0, NULL, "WasmModule: %s", message);
        return;
    }
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "wasm_directive_WasmModule() - ERROR! %s (%s, line %d)", message,
                 at.file, at.line);
}

/* The largest WasmMaxMemory that runs of a record's module may have: its own,
 * else any that a section or a host sets (a record of the main server serves
 * every virtual host); 0 (4 GiB) where a host sets none. */
apr_uint64_t reservation_bound(const context_config *rec, server_rec *main_server)
{
    if (rec->max_memory) return rec->max_memory;
    for (server_rec *s = main_server; s; s = s->next) {
        if (rec->server != main_server && s != rec->server) continue;
        auto *host = static_cast<const context_config *>(ap_get_module_config(s->lookup_defaults, &tessaro_module));
        if (!host || !host->max_memory) return 0;
    }
    apr_uint64_t largest = 0;
    for (int i = 0; i < config_records->nelts; ++i) {
        const context_config *other = APR_ARRAY_IDX(config_records, i, context_config *);
        if (other->max_memory > largest) largest = other->max_memory;
    }
    for (server_rec *s = main_server; s; s = s->next) {
        auto *host = static_cast<const context_config *>(ap_get_module_config(s->lookup_defaults, &tessaro_module));
        if (host->max_memory > largest) largest = host->max_memory;
    }
    return largest;
}

}  // namespace

/* Loads the module and names it in the configuration; the bound is the
 * largest WasmMaxMemory its runs may have (0: 4 GiB). Returns false when
 * the module is not set for the configuration (it did not load now, nor
 * before), and under the configuration test when it did not load. A module
 * file that failed and has not changed is not read again; while requests are
 * served (.htaccess files are read per request) its failure is logged once,
 * then at debug level. Reading the configuration logs it every time. */
bool load_and_set_module(server_rec *s, apr_pool_t *pool, context_config *rec, const char *config_id,
                         const char *path, const directive_origin &at, apr_uint64_t max_memory, bool set)
{
    runtime_scope scope{NULL, NULL, NULL};
    scoped_runtime in(&scope);
    bool serving = ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_RUN_MPM;
    const char *where = apr_psprintf(pool, "%s, line %d", at.file, at.line);
    if (rec) rec->module_failed = NULL;
    if (wasm_module_load_bounded(path, max_memory) != 0) {
        if (serving && wasm_last_error_repeated()) {
            ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, s,
                         "wasm_directive_WasmModule() - DEBUG Wasm Module '%s' did not load and has not changed "
                         "since: %s", path, runtime_cause(pool));
        }
        else {
            module_failed(s, at, apr_psprintf(pool, "Couldn't load Wasm Module '%s'! %s", path, runtime_cause(pool)));
        }
        if (config_test()) return false;
    }
    if (!set) return true;
    if (wasm_config_module_set(config_id, path) == 0) return true;
    if (rec) rec->module_failed = where;
    if (!(serving && wasm_last_error_repeated())) {
        module_failed(s, at, apr_psprintf(pool, "Couldn't set Wasm Module '%s' to Wasm config '%s'! %s", path,
                                          config_id, runtime_cause(pool)));
    }
    return false;
}

int wasm_check_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *s)
{
    if (!module_records) return OK;
    /* One reservation per module file: the largest its records need. */
    apr_hash_t *bound_of = apr_hash_make(ptemp);
    for (int i = 0; i < module_records->nelts; ++i) {
        const context_config *rec = APR_ARRAY_IDX(module_records, i, context_config *);
        apr_uint64_t bound = reservation_bound(rec, s);
        auto *known = static_cast<apr_uint64_t *>(apr_hash_get(bound_of, rec->module_path, APR_HASH_KEY_STRING));
        if (!known) {
            known = static_cast<apr_uint64_t *>(apr_palloc(ptemp, sizeof(apr_uint64_t)));
            *known = bound;
            apr_hash_set(bound_of, rec->module_path, APR_HASH_KEY_STRING, known);
        }
        else if (*known && (!bound || bound > *known)) {
            *known = bound;
        }
    }
    int status = OK;
    for (int i = 0; i < module_records->nelts && status == OK; ++i) {
        context_config *rec = APR_ARRAY_IDX(module_records, i, context_config *);
        auto *bound = static_cast<apr_uint64_t *>(apr_hash_get(bound_of, rec->module_path, APR_HASH_KEY_STRING));
        /* A later record of the same id started its configuration afresh. */
        const void *latest = apr_hash_get(latest_record_of_id, rec->config_id, APR_HASH_KEY_STRING);
        if (!load_and_set_module(rec->server, pconf, rec, rec->config_id, rec->module_path, rec->module_at, *bound,
                                 !latest || latest == rec)) {
            rec->module_missing = rec->module_path;
            if (config_test()) status = HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    config_records = NULL;
    latest_record_of_id = NULL;
    module_records = NULL;
    return status;
}

}  // namespace tessaro
