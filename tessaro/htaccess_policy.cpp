#include "htaccess_policy.h"

#include "module_load.h"
#include "runtime_log.h"

#include "apr_file_info.h"
#include "apr_strings.h"

#include <corvane.h>

#include <cstring>

namespace tessaro {

namespace {

/* Whether a normalised absolute path lies in dir or beneath it. */
bool path_within(const char *path, const char *dir)
{
    apr_size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/') --len;
    if (strncmp(path, dir, len) != 0) return false;
    return path[len] == '\0' || path[len] == '/' || (len == 1 && dir[0] == '/');
}

/* A pre-open of an .htaccess file: its tree, or what WasmOverrideDirs allows. */
bool preopen_allowed(apr_pool_t *pool, const context_config *rec, const char *dir)
{
    char *path = NULL;
    if (dir[0] != '/' || apr_filepath_merge(&path, NULL, dir, APR_FILEPATH_NOTRELATIVE, pool) != APR_SUCCESS) {
        return false;
    }
    if (path_within(path, rec->htaccess->dir)) return true;
    for (int i = 0; rec->override_dirs && i < rec->override_dirs->nelts; ++i) {
        if (path_within(path, APR_ARRAY_IDX(rec->override_dirs, i, const char *))) return true;
    }
    return false;
}

void log_refusal(request_rec *r, const char *directive, const char *arg, const directive_origin &at,
                 const char *why)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "apply_htaccess() - ERROR! %s '%s' of %s line %d refused: %s", directive, arg, at.file,
                  at.line, why);
}

}  // namespace

/*
 * What an .htaccess file names takes effect where the admin allows it, as
 * for Apache's CGI: a module or pre-opened directories only where Options
 * include ExecCGI; directories only beneath the file's own directory or one
 * that WasmOverrideDirs names, and opened without leaving it. Returns OK, or
 * 403 after one log entry naming the file and line.
 */
int apply_htaccess(request_rec *r, const context_config *rec)
{
    htaccess_part *part = rec->htaccess;
    if (!part || part->applied) return OK;
    bool exec = (ap_allow_options(r) & OPT_EXECCGI) != 0;
    if (part->module_path && !exec) {
        log_refusal(r, "WasmModule", part->module_path, part->module_at, "Options ExecCGI is off in this directory");
        return HTTP_FORBIDDEN;
    }
    for (int i = 0; i < part->preopens->nelts; ++i) {
        const auto &entry = APR_ARRAY_IDX(part->preopens, i, htaccess_preopen);
        const char *directive = entry.map ? "WasmMapDir" : "WasmDir";
        if (!exec) {
            log_refusal(r, directive, entry.dir, entry.at, "Options ExecCGI is off in this directory");
            return HTTP_FORBIDDEN;
        }
        if (!preopen_allowed(r->pool, rec, entry.dir)) {
            log_refusal(r, directive, entry.dir, entry.at,
                        apr_psprintf(r->pool, "the directory is not beneath %s nor one that WasmOverrideDirs "
                                     "allows", part->dir));
            return HTTP_FORBIDDEN;
        }
    }
    part->applied = 1;

    if (part->preopens->nelts > 0) {
        /* The library opens each beneath one of these, never leaving it. */
        bool ok = wasm_config_preopen_root_add(rec->config_id, part->dir) == 0;
        for (int i = 0; ok && rec->override_dirs && i < rec->override_dirs->nelts; ++i) {
            ok = wasm_config_preopen_root_add(rec->config_id, APR_ARRAY_IDX(rec->override_dirs, i, const char *)) == 0;
        }
        if (!ok) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "apply_htaccess() - ERROR! Couldn't bound the preopened directories of Wasm config '%s'! %s",
                          rec->config_id, runtime_cause(r->pool));
            return HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    for (int i = 0; i < part->preopens->nelts; ++i) {
        const auto &entry = APR_ARRAY_IDX(part->preopens, i, htaccess_preopen);
        int rc = entry.map ? wasm_config_mapdir_add(rec->config_id, entry.map, entry.dir)
                           : wasm_config_dir_add(rec->config_id, entry.dir);
        if (rc != 0) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "apply_htaccess() - ERROR! Couldn't preopen dir '%s' for Wasm config '%s'! %s",
                          entry.dir, rec->config_id, runtime_cause(r->pool));
        }
    }
    if (part->module_path &&
        !load_and_set_module(r->server, r->pool, NULL, rec->config_id, part->module_path, part->module_at,
                             rec->max_memory, true)) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      "content_handler() - DEBUG Wasm Module '%s' did not load: answering 500", part->module_path);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    return OK;
}

}  // namespace tessaro
