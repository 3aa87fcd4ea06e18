/*
 * The module's per-directory and per-server record (one type for both) and
 * what an .htaccess file names in it.
 */
#ifndef TESSARO_DIR_CONFIG_H
#define TESSARO_DIR_CONFIG_H

#include "module.h"
#include "http_core.h"

#include "apr_hash.h"
#include "apr_tables.h"

namespace tessaro {

/* Where a directive of an .htaccess file stood, for refusals. */
struct directive_origin {
    const char *file;
    int line;
};

/* A WasmDir (map NULL) or WasmMapDir of an .htaccess file. */
struct htaccess_preopen {
    const char *map;
    const char *dir;
    directive_origin at;
};

/* What an .htaccess file names: taken up by the first request that uses it,
 * once the admin's settings for the request are known. */
struct htaccess_part {
    const char *dir;          /* the file's directory */
    const char *module_path;  /* WasmModule, or NULL */
    directive_origin module_at;
    apr_array_header_t *preopens;  /* htaccess_preopen */
    int applied;              /* given to the configuration */
};

struct context_config {
    int cgi_enabled;
    int map_filenames;
    const char *config_id;
    /* Bounds, 0 where neither this section nor an enclosing one sets them
     * (merge_dir_config): then the server's Timeout and the runtime's
     * defaults (bounds/run_limits.h; a streamed run has no output limit). */
    apr_uint64_t timeout_ms;
    apr_uint64_t max_memory;
    apr_uint64_t max_output;
    apr_uint64_t max_files;
    int timeout_unbounded_above; /* set by an .htaccess file under no WasmTimeout: capped by Timeout */
    /* WasmOverrideDirs: what .htaccess files beneath may preopen besides
     * their own tree. */
    apr_array_header_t *override_dirs;
    /* Records of the server configuration: WasmModule, loaded once the
     * configuration is read (check_config), and the server it was given in. */
    const char *module_path;
    directive_origin module_at;
    server_rec *server;
    /* Records of .htaccess files. */
    htaccess_part *htaccess;
    /* Where a WasmModule that did not load stands; NULL: it loaded. */
    const char *module_failed;
    /* The module's row of counters + 1; 0: not looked up. Shared with the
     * copies merge_dir_config makes for each request. */
    apr_uint32_t *stats_slot;
    /* The WasmModule that did not load, so that requests are answered 500
     * at once (its failure was logged when it was loaded). */
    const char *module_missing;
    /* WasmFileWalk: 0 where neither this section nor an enclosing one sets
     * it (the walk), else file_walk_on or file_walk_off. */
    int file_walk;
    /* The core's record of the <Location> of its WasmModule: the URL it
     * names or the expression it matches; NULL for other sections. */
    const core_dir_config *location;
};

const int file_walk_on = 1;
const int file_walk_off = 2;

/* The module file a record runs: its WasmModule, or its .htaccess file's. */
inline const char *module_path_of(const context_config *rec)
{
    if (rec->htaccess && rec->htaccess->module_path) return rec->htaccess->module_path;
    return rec->module_path;
}

/* Set in child_init; a tenant's WasmMaxFiles can only lower it. */
extern apr_uint64_t default_max_files;

/* While the configuration is read, for wasm_check_config; NULL otherwise. */
extern apr_array_header_t *config_records;
extern apr_hash_t *latest_record_of_id;
extern apr_array_header_t *module_records;

void *wasm_create_dir_config(apr_pool_t *pool, char *dir);
void *wasm_merge_dir_config(apr_pool_t *pool, void *basev, void *addv);
void *wasm_create_server_config(apr_pool_t *pool, server_rec *s);

}  // namespace tessaro

#endif
