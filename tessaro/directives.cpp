#include "directives.h"

#include "config_hooks.h"
#include "dir_config.h"
#include "file_walk.h"
#include "module_load.h"
#include "runtime_log.h"

#include "http_core.h"
#include "http_main.h"

#include "apr_file_info.h"
#include "apr_strings.h"

#include <corvane.h>

#include "bounds/bound_syntax.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace tessaro {

namespace {

/*
 * Directives. A directive whose runtime call fails is a configuration error
 * under the configuration test (apache2 -t, which apachectl runs before a
 * restart); when the server starts or restarts it is logged with its file
 * and line, and configuration goes on.
 */

directive_origin origin_of(const cmd_parms *cmd)
{
    directive_origin at = {"?", 0};
    if (cmd->directive) {
        at.file = cmd->directive->filename ? cmd->directive->filename : "?";
        at.line = cmd->directive->line_num;
    }
    return at;
}

/* The cause of a directive's failure: a refused argument (not UTF-8) when
 * the runtime reported one, else the runtime's message. */
const char *directive_cause(cmd_parms *cmd, const runtime_scope &scope)
{
    if (scope.refusal && strncmp(scope.refusal, "ERROR: ", 7) == 0) return scope.refusal + 7;
    return runtime_cause(cmd->temp_pool);
}

const char *directive_failed(cmd_parms *cmd, const char *message)
{
    if (ap_state_query(AP_SQ_RUN_MODE) == AP_SQ_RM_CONFIG_TEST) {
        return apr_pstrcat(cmd->pool, cmd->cmd->name, ": ", message, NULL);
    }
    const ap_directive_t *d = cmd->directive;
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server, "wasm_directive_%s() - ERROR! %s (%s, line %d)",
                 cmd->cmd->name, message, d && d->filename ? d->filename : "?", d ? d->line_num : 0);
    return NULL;
}

/* Runs one runtime call of a directive; true when it failed or the runtime
 * refused an argument. */
template <typename Call>
bool runtime_call_failed(cmd_parms *cmd, runtime_scope &scope, Call &&call)
{
    scope = runtime_scope{cmd, NULL, NULL};
    scoped_runtime in(&scope);
    return call() != 0 || scope.refusal != NULL;
}

/* A guest opens its directories at every run: one that can't be opened as a
 * directory now never will be. NULL when it can. */
const char *unopenable_dir(apr_pool_t *pool, const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return NULL;
    }
    apr_status_t error = errno;
    char why[256];
    return apr_psprintf(pool, "can't open '%s' as a directory: %s", dir, apr_strerror(error, why, sizeof why));
}

/* The module is loaded once the whole configuration is read, when the bounds
 * its runs may have are known (wasm_check_config); one named by an .htaccess
 * file, when a request uses it. */
/* The <Location> section (or its pattern form) a directive stands in, else
 * NULL. */
const ap_directive_t *enclosing_location(const cmd_parms *cmd)
{
    for (const ap_directive_t *d = cmd->directive ? cmd->directive->parent : NULL; d; d = d->parent) {
        if (strcasecmp(d->directive, "<Location") == 0 || strcasecmp(d->directive, "<LocationMatch") == 0) return d;
    }
    return NULL;
}

/* Notes the <Location> of a WasmModule, whose URL (or expression) a request
 * that skips the file walk takes as its script's (the rest is its path
 * info). The core fills in the section's record once its directives are read. */
void note_section_url(cmd_parms *cmd, context_config *rec)
{
    rec->location = NULL;
    if (!enclosing_location(cmd) || !cmd->context) return;
    rec->location = static_cast<const core_dir_config *>(ap_get_core_module_config(cmd->context));
}

const char *wasm_directive_WasmModule(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (!rec->htaccess) note_section_url(cmd, rec);
    /* A relative path is taken from ServerRoot, as Apache's own paths are. */
    const char *path = ap_server_root_relative(cmd->pool, arg);
    if (!path) path = arg;
    if (rec->htaccess) {
        rec->htaccess->module_path = apr_pstrdup(cmd->pool, path);
        rec->htaccess->module_at = origin_of(cmd);
        return NULL;
    }
    if (!module_records) {
        /* Not while the configuration is read: at once. */
        rec->module_path = path;
        *rec->stats_slot = 0;
        rec->module_failed = NULL;
        load_and_set_module(cmd->server, cmd->pool, rec, rec->config_id, path, origin_of(cmd), 0, true);
        return NULL;
    }
    if (!rec->module_path) APR_ARRAY_PUSH(module_records, context_config *) = rec;
    rec->module_path = apr_pstrdup(cmd->pool, path);
    rec->module_at = origin_of(cmd);
    rec->server = cmd->server;
    return NULL;
}

const char *wasm_directive_WasmArg(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_arg_add(rec->config_id, arg); })) {
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool, "Couldn't add arg '%s' to Wasm config '%s'! %s",
                                                  arg, rec->config_id, directive_cause(cmd, scope)));
    }
    return NULL;
}

/* Two words, as Apache reads TAKE2 arguments, except that the value may be
 * empty (`WasmEnv NAME ""`), which TAKE2 refuses. */
const char *wasm_directive_WasmEnv(cmd_parms *cmd, void *mconfig, const char *args)
{
    const char *name = ap_getword_conf(cmd->pool, &args);
    bool has_value = *args != '\0';
    const char *value = ap_getword_conf(cmd->pool, &args);
    if (*name == '\0' || !has_value || *args != '\0') {
        return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes two arguments", cmd->cmd->errmsg ? ", " : NULL,
                           cmd->cmd->errmsg, NULL);
    }
    auto *rec = static_cast<context_config *>(mconfig);
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_env_add(rec->config_id, name, value); })) {
        /* Values may be secrets: only the name goes to the log. */
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool,
                                                  "Couldn't add env var '%s=<withheld>' to Wasm config '%s'! %s",
                                                  name, rec->config_id, directive_cause(cmd, scope)));
    }
    return NULL;
}

/* Pre-opens of .htaccess files wait for the request (see apply_htaccess). */
bool keep_htaccess_preopen(cmd_parms *cmd, context_config *rec, const char *map, const char *dir)
{
    if (!rec->htaccess) return false;
    auto *entry = static_cast<htaccess_preopen *>(apr_array_push(rec->htaccess->preopens));
    entry->map = map ? apr_pstrdup(cmd->pool, map) : NULL;
    entry->dir = apr_pstrdup(cmd->pool, dir);
    entry->at = origin_of(cmd);
    return true;
}

const char *wasm_directive_WasmDir(cmd_parms *cmd, void *mconfig, const char *dir)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (keep_htaccess_preopen(cmd, rec, NULL, dir)) return NULL;
    const char *unopenable = unopenable_dir(cmd->temp_pool, dir);
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_dir_add(rec->config_id, dir); }) || unopenable) {
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool, "Couldn't preopen dir '%s' for Wasm config '%s'! %s",
                                                  dir, rec->config_id,
                                                  unopenable ? unopenable : directive_cause(cmd, scope)));
    }
    return NULL;
}

const char *wasm_directive_WasmMapDir(cmd_parms *cmd, void *mconfig, const char *map,
                                      const char *dir)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (keep_htaccess_preopen(cmd, rec, map, dir)) return NULL;
    const char *unopenable = unopenable_dir(cmd->temp_pool, dir);
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_mapdir_add(rec->config_id, map, dir); }) ||
        unopenable) {
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool,
                                                  "Couldn't preopen dir '%s' with mapping to '%s' for Wasm config '%s'! %s",
                                                  dir, map, rec->config_id,
                                                  unopenable ? unopenable : directive_cause(cmd, scope)));
    }
    return NULL;
}

const char *wasm_directive_WasmTimeout(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    std::optional<uint64_t> ms = corvane::bounds::parse_time_ms(arg);
    if (!ms) {
        return apr_psprintf(cmd->pool, "WasmTimeout: '%s' is not a time above zero (seconds, or with a "
                            "unit: ms, s, mi, hr)", arg);
    }
    rec->timeout_ms = *ms;
    return NULL;
}

const char *wasm_directive_WasmMaxMemory(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    std::optional<uint64_t> bytes = corvane::bounds::parse_size(arg);
    if (!bytes) {
        return apr_psprintf(cmd->pool, "WasmMaxMemory: '%s' is not a byte count above zero (with K, M or G "
                            "if wanted)", arg);
    }
    rec->max_memory = *bytes;
    return NULL;
}

const char *wasm_directive_WasmMaxOutput(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    std::optional<uint64_t> bytes = corvane::bounds::parse_size(arg);
    if (!bytes) {
        return apr_psprintf(cmd->pool, "WasmMaxOutput: '%s' is not a byte count above zero (with K, M or G "
                            "if wanted)", arg);
    }
    rec->max_output = *bytes;
    return NULL;
}

/* Directories beyond its own tree that an .htaccess file beneath this
 * <Directory> (or anywhere on this host) may pre-open. */
const char *wasm_directive_WasmOverrideDirs(cmd_parms *cmd, void *mconfig, const char *dir)
{
    /* .htaccess files take it from the directories that enclose them. */
    if (const char *misplaced = ap_check_cmd_context(cmd, NOT_IN_LOCATION | NOT_IN_FILES | NOT_IN_HTACCESS)) {
        return misplaced;
    }
    auto *rec = static_cast<context_config *>(mconfig);
    char *path = NULL;
    if (dir[0] != '/' || apr_filepath_merge(&path, NULL, dir, APR_FILEPATH_NOTRELATIVE, cmd->pool) != APR_SUCCESS) {
        return apr_psprintf(cmd->pool, "WasmOverrideDirs: '%s' is not an absolute path", dir);
    }
    if (!rec->override_dirs) rec->override_dirs = apr_array_make(cmd->pool, 2, sizeof(const char *));
    APR_ARRAY_PUSH(rec->override_dirs, const char *) = path;
    return NULL;
}

const char *wasm_directive_WasmMaxFiles(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    std::optional<uint64_t> count = corvane::bounds::parse_count(arg);
    if (!count) {
        return apr_psprintf(cmd->pool, "WasmMaxFiles: '%s' is not a count above zero", arg);
    }
    rec->max_files = *count;
    /* The merged bound is given to each run (apply_bounds). */
    if (rec->htaccess) return NULL;
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_max_files_set(rec->config_id, *count); })) {
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool, "Couldn't set max files %s to Wasm config '%s'! %s", arg,
                                                  rec->config_id, directive_cause(cmd, scope)));
    }
    return NULL;
}

const char *wasm_directive_WasmEntry(cmd_parms *cmd, void *mconfig, const char *function)
{
    auto *rec = static_cast<context_config *>(mconfig);
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_entry_set(rec->config_id, function); })) {
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool, "Couldn't set entry function '%s' of Wasm config '%s'! %s",
                                                  function, rec->config_id, directive_cause(cmd, scope)));
    }
    return NULL;
}

const char *wasm_directive_WasmTrapUnknownImports(cmd_parms *cmd, void *mconfig, int on)
{
    auto *rec = static_cast<context_config *>(mconfig);
    runtime_scope scope;
    if (runtime_call_failed(cmd, scope, [&] { return wasm_config_unknown_imports_trap_set(rec->config_id, on); })) {
        return directive_failed(cmd, apr_psprintf(cmd->temp_pool, "Couldn't change Wasm config '%s'! %s", rec->config_id,
                                                  directive_cause(cmd, scope)));
    }
    return NULL;
}

/* Where the admin lets URLs skip the file walk: the server, a virtual host,
 * a <Location>; <Directory> and <Files> sections and .htaccess files are
 * found by the very walk it skips. */
const char *wasm_directive_WasmFileWalk(cmd_parms *cmd, void *mconfig, int on)
{
    if (const char *misplaced = ap_check_cmd_context(cmd, NOT_IN_DIRECTORY | NOT_IN_FILES | NOT_IN_HTACCESS)) {
        return misplaced;
    }
    static_cast<context_config *>(mconfig)->file_walk = on ? file_walk_on : file_walk_off;
    if (!on) file_walk_off_given = true;
    return NULL;
}

const char *wasm_directive_WasmEnableCGI(cmd_parms *, void *mconfig, int on)
{
    static_cast<context_config *>(mconfig)->cgi_enabled = on;
    return NULL;
}

const char *wasm_directive_WasmMapCGIFileNames(cmd_parms *, void *mconfig, int on)
{
    static_cast<context_config *>(mconfig)->map_filenames = on;
    return NULL;
}

/*
 * Command-table rows. The table stores every handler as a function without
 * parameters; each row is made from its handler's own type, which chooses
 * how Apache passes the arguments, so a handler cannot sit in a wrong row.
 */
using take1_handler = const char *(*)(cmd_parms *, void *, const char *);
using take2_handler = const char *(*)(cmd_parms *, void *, const char *, const char *);
using flag_handler = const char *(*)(cmd_parms *, void *, int);

template <typename F>
cmd_func as_cmd_func(F handler)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

command_rec directive(const char *name, take1_handler handler, const char *help, int where = OR_OPTIONS)
{
    return AP_INIT_TAKE1(name, as_cmd_func(handler), NULL, where, help);
}

command_rec directive(const char *name, take2_handler handler, const char *help)
{
    return AP_INIT_TAKE2(name, as_cmd_func(handler), NULL, OR_OPTIONS, help);
}

command_rec directive(const char *name, flag_handler handler, const char *help, int where = OR_OPTIONS)
{
    return AP_INIT_FLAG(name, as_cmd_func(handler), NULL, where, help);
}

command_rec directive_list(const char *name, take1_handler handler, const char *help, int where)
{
    return AP_INIT_ITERATE(name, as_cmd_func(handler), NULL, where, help);
}

/* A handler that splits the line itself. */
command_rec raw_args_directive(const char *name, take1_handler handler, const char *help)
{
    return AP_INIT_RAW_ARGS(name, as_cmd_func(handler), NULL, OR_OPTIONS, help);
}

}  // namespace

const command_rec wasm_directives[] = {
    directive("WasmModule", wasm_directive_WasmModule, "Load a Wasm Module from disk"),
    directive("WasmArg", wasm_directive_WasmArg, "Add arg context for the Wasm Module"),
    raw_args_directive("WasmEnv", wasm_directive_WasmEnv, "Set environtment variable for the Wasm Module"),
    directive("WasmDir", wasm_directive_WasmDir, "Preopen Dir for the Wasm Module"),
    directive("WasmMapDir", wasm_directive_WasmMapDir, "Preopen Dir with Mapping for the Wasm Module"),
    directive("WasmEnableCGI", wasm_directive_WasmEnableCGI, "Whether this WebAssembly module behaves as a CGI"),
    directive("WasmFileWalk", wasm_directive_WasmFileWalk, "Off: the URLs of a Location section with WasmModule are mapped to no file (none of their path is looked up on disk; no Directory or Files section and no .htaccess file applies); default On", RSRC_CONF | ACCESS_CONF),
    directive("WasmCacheDir", wasm_directive_WasmCacheDir, "Directory of compiled modules, or none to compile at every start; default /var/cache/tessaro when started as root or when it exists, else none", RSRC_CONF),
    directive("WasmMapCGIFileNames", wasm_directive_WasmMapCGIFileNames, "Whether SCRIPT_FILENAME should be mapped based on WasmMapDir mounts when running as a CGI"),
    directive("WasmTimeout", wasm_directive_WasmTimeout, "Time limit of one run: seconds, or a number with ms, s, mi or hr; default: the server's Timeout"),
    directive("WasmMaxMemory", wasm_directive_WasmMaxMemory, "Limit of each linear memory (and table) of one run: bytes, or a number with K, M or G; default 4G"),
    directive("WasmMaxFiles", wasm_directive_WasmMaxFiles, "Limit of the descriptors one run holds open at once; default: half the process's limit shared by its threads"),
    directive("WasmMaxOutput", wasm_directive_WasmMaxOutput, "Limit of the standard output of one run: bytes, or a number with K, M or G; default none"),
    directive_list("WasmOverrideDirs", wasm_directive_WasmOverrideDirs, "Directories beyond their own tree that .htaccess files may preopen with WasmDir and WasmMapDir; default none", RSRC_CONF | ACCESS_CONF),
    directive("WasmEntry", wasm_directive_WasmEntry, "Exported function to call instead of _start, after _initialize if exported (a WASI reactor); default _start"),
    directive("WasmTrapUnknownImports", wasm_directive_WasmTrapUnknownImports, "Whether imports the host does not provide trap when called instead of refusing the module; default Off"),
    {NULL, NULL, NULL, 0, RAW_ARGS, NULL},
};

}  // namespace tessaro
