#include "cgi_vars.h"

#include "runtime_log.h"

#include "apr_strings.h"
#include "apr_tables.h"

#include <corvane.h>

#include <cstring>

namespace tessaro {

namespace {

struct env_target {
    request_rec *r;
    const char *executionctx_id;
};

int env_add_callback(void *data, const char *key, const char *value)
{
    auto *target = static_cast<const env_target *>(data);
    if (wasm_executionctx_env_add(target->executionctx_id, key, value) != 0) {
        /* CGI variables carry cookies and credentials: the value is not logged. */
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, target->r,
                      "wasm_executionctx_env_add() - ERROR! Couldn't add env variable '%s = <withheld>' to Wasm execution context! %s",
                      key, runtime_cause(target->r->pool));
    }
    return 1;
}

}  // namespace

/* The request's CGI variables in one call: NAME=VALUE entries, each ended by
 * a NUL byte, in one block from the request's pool. A variable with an empty
 * name, which the block can't carry, sends them one by one instead. Not
 * inlined: inside the content handler its loops keep their counters on the
 * stack. */
__attribute__((noinline)) void add_cgi_variables(request_rec *r, const char *executionctx_id)
{
    const apr_array_header_t *vars = apr_table_elts(r->subprocess_env);
    const apr_table_entry_t *entries = reinterpret_cast<const apr_table_entry_t *>(vars->elts);
    /* Each name's and value's length, measured once. */
    auto *lengths = static_cast<apr_size_t *>(apr_palloc(r->pool, sizeof(apr_size_t) * 2 * (vars->nelts + 1)));
    apr_size_t size = 0;
    bool one_by_one = false;
    for (int i = 0; i < vars->nelts; ++i) {
        if (entries[i].key == NULL) continue;
        if (entries[i].key[0] == '\0') one_by_one = true;
        lengths[2 * i] = strlen(entries[i].key);
        lengths[2 * i + 1] = entries[i].val ? strlen(entries[i].val) : 0;
        size += lengths[2 * i] + 1 + lengths[2 * i + 1] + 1;
    }
    if (!one_by_one) {
        char *block = static_cast<char *>(apr_palloc(r->pool, size ? size : 1));
        char *at = block;
        for (int i = 0; i < vars->nelts; ++i) {
            if (entries[i].key == NULL) continue;
            apr_size_t key_len = lengths[2 * i], val_len = lengths[2 * i + 1];
            memcpy(at, entries[i].key, key_len);
            at += key_len;
            *at++ = '=';
            if (val_len) memcpy(at, entries[i].val, val_len);
            at += val_len;
            *at++ = '\0';
        }
        if (wasm_executionctx_env_block_add(executionctx_id, block, size) == 0) return;
        /* CGI variables carry cookies and credentials: no value is logged. */
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "wasm_executionctx_env_block_add() - ERROR! Couldn't add the CGI variables to Wasm execution context! %s",
                      runtime_cause(r->pool));
        return;
    }
    env_target target = {r, executionctx_id};
    apr_table_do(env_add_callback, &target, r->subprocess_env, NULL);
}

void map_cgi_filenames(request_rec *r, const context_config *rec)
{
    const char *value = apr_table_get(r->subprocess_env, "SCRIPT_FILENAME");
    if (!value || !*value) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "map_cgi_filenames() - WARNING! Cannot find SCRIPT_FILENAME entry");
        return;
    }
    ap_log_rerror(APLOG_MARK, APLOG_TRACE1, 0, r,
                  "map_cgi_filenames() - TRACE Looking for remapped value for %s", value);
    const char *mapped = wasm_config_get_mapped_path(rec->config_id, value);
    if (mapped) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      "map_cgi_filenames() - DEBUG Found remap %s => %s: Updating SCRIPT_FILENAME",
                      value, mapped);
        apr_table_set(r->subprocess_env, "SCRIPT_FILENAME", apr_pstrdup(r->pool, mapped));
        wasm_return_const_char_ownership(mapped);
    }
    else {
        ap_log_rerror(APLOG_MARK, APLOG_TRACE1, 0, r,
                      "map_cgi_filenames() - TRACE Could not find any mapping for %s", value);
    }
}

}  // namespace tessaro
