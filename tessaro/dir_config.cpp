#include "dir_config.h"

#include "runtime_log.h"

#include "http_main.h"

#include "apr_atomic.h"
#include "apr_strings.h"

#include <corvane.h>

#include <unistd.h>

namespace tessaro {

namespace {

/* Per-directory and per-server records: each owns one Wasm configuration. */

void create_wasm_config(apr_pool_t *pool, const char *config_id)
{
    runtime_scope scope{NULL, NULL, NULL};
    scoped_runtime in(&scope);
    if (wasm_config_create(config_id) != 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, 0, pool,
                      "wasm_config_create() - ERROR! Couldn't create Wasm config for context '%s' !",
                      config_id);
    }
}

apr_status_t remove_wasm_config(void *config_id)
{
    wasm_config_remove(static_cast<const char *>(config_id));
    return APR_SUCCESS;
}

apr_uint64_t lower_bound(apr_uint64_t a, apr_uint64_t b)
{
    return a < b ? a : b;
}

}  // namespace

/* While the configuration is read (NULL otherwise), for wasm_check_config:
 * the records made, the latest of each id, and those naming a module, in the
 * order of their WasmModule. */
apr_array_header_t *config_records = NULL;
apr_hash_t *latest_record_of_id = NULL;
apr_array_header_t *module_records = NULL;

void *wasm_create_dir_config(apr_pool_t *pool, char *dir)
{
    auto *rec = static_cast<context_config *>(apr_pcalloc(pool, sizeof(context_config)));
    rec->stats_slot = static_cast<apr_uint32_t *>(apr_pcalloc(pool, sizeof(apr_uint32_t)));
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_RUN_MPM) {
        /* A record made from an .htaccess file while requests are served:
         * its configuration has an id of its own, so that another request
         * never sees it emptied or half-built, and is removed with the
         * record's pool (the request's). */
        static apr_uint32_t serial = 0;
        rec->config_id = apr_psprintf(pool, "DIR(%s)#%" APR_PID_T_FMT ".%u", dir ? dir : "", getpid(),
                                      apr_atomic_inc32(&serial));
        auto *part = static_cast<htaccess_part *>(apr_pcalloc(pool, sizeof(htaccess_part)));
        part->dir = dir ? dir : "";
        part->preopens = apr_array_make(pool, 2, sizeof(htaccess_preopen));
        rec->htaccess = part;
        create_wasm_config(pool, rec->config_id);
        apr_pool_cleanup_register(pool, rec->config_id, remove_wasm_config, apr_pool_cleanup_null);
        return rec;
    }
    rec->config_id = apr_pstrcat(pool, "DIR(", dir ? dir : "", ")", NULL);
    create_wasm_config(pool, rec->config_id);
    if (config_records) {
        APR_ARRAY_PUSH(config_records, context_config *) = rec;
        apr_hash_set(latest_record_of_id, rec->config_id, APR_HASH_KEY_STRING, rec);
    }
    return rec;
}

/* Sections do not merge, but for their bounds: a section that sets none has
 * the enclosing one's (at the outermost, the server's or virtual host's),
 * and one from an .htaccess file can only lower them; and for
 * WasmOverrideDirs, which .htaccess files cannot set. */
/* The runtime's default bound of a run's descriptors in this child (half the
 * child's descriptor limit shared by its threads, at least 16): a tenant's
 * WasmMaxFiles can only lower it. Set in child_init. */
apr_uint64_t default_max_files = 16;

void *wasm_merge_dir_config(apr_pool_t *pool, void *basev, void *addv)
{
    auto *base = static_cast<const context_config *>(basev);
    auto *add = static_cast<const context_config *>(addv);
    auto *rec = static_cast<context_config *>(apr_pmemdup(pool, add, sizeof(context_config)));
    bool tenant = add->htaccess != NULL;
    auto merge = [tenant](apr_uint64_t own, apr_uint64_t enclosing) {
        if (!own) return enclosing;
        return tenant && enclosing ? lower_bound(own, enclosing) : own;
    };
    rec->timeout_ms = merge(add->timeout_ms, base->timeout_ms);
    rec->max_memory = merge(add->max_memory, base->max_memory);
    rec->max_output = merge(add->max_output, base->max_output);
    rec->max_files = merge(add->max_files, base->max_files);
    if (tenant && add->max_files && !base->max_files) rec->max_files = lower_bound(add->max_files, default_max_files);
    if (!add->timeout_ms || (tenant && base->timeout_ms)) rec->timeout_unbounded_above = base->timeout_unbounded_above;
    else rec->timeout_unbounded_above = tenant;
    if (!add->override_dirs) rec->override_dirs = base->override_dirs;
    if (!add->file_walk) rec->file_walk = base->file_walk;
    return rec;
}

void *wasm_create_server_config(apr_pool_t *pool, server_rec *s)
{
    auto *rec = static_cast<context_config *>(apr_pcalloc(pool, sizeof(context_config)));
    rec->stats_slot = static_cast<apr_uint32_t *>(apr_pcalloc(pool, sizeof(apr_uint32_t)));
    rec->config_id = apr_pstrcat(pool, "SVR(", s->server_hostname ? s->server_hostname : "", ")",
                                 NULL);
    create_wasm_config(pool, rec->config_id);
    return rec;
}

}  // namespace tessaro
