/*
 * mod_tessaro: answers requests routed to the "wasm-handler" handler by
 * running a WebAssembly (WASI) module through libcorvane, either as a plain
 * program (its standard output is the body) or as a CGI (CGI variables as its
 * environment, the request body as its standard input, its output parsed as a
 * CGI response).
 */

#include "httpd.h"
/* C++ has the variadic macros with which Apache's log calls test the level
 * before they format anything; ap_config.h only looks for a C99 compiler. */
#ifndef AP_HAVE_C99
#define AP_HAVE_C99
#endif
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_main.h"
#include "ap_mpm.h"
#include "http_protocol.h"
#include "http_request.h"
#include "mod_status.h"
#include "util_script.h"
#include "unixd.h"

#include "apr_atomic.h"
#include "apr_buckets.h"
#include "apr_file_info.h"
#include "apr_hash.h"
#include "apr_lib.h"
#include "apr_shm.h"
#include "apr_strings.h"
#include "apr_tables.h"
#include "apr_thread_proc.h"

#include <corvane.h>

#include "bounds/bound_syntax.h"
#include "bounds/run_limits.h"
#include "cache/cache_layout.h"
#include "cgi_head.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA tessaro_module;
}
APLOG_USE_MODULE(tessaro);

namespace {

const char *const HANDLER_NAME = "wasm-handler";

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

/* Whether the configuration read last has a WasmFileWalk Off anywhere: else
 * no URL skips the walk, and wasm_map_to_storage has nothing to look up. */
bool file_walk_off_given = false;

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

thread_local runtime_scope *current_scope = nullptr;

class scoped_runtime {
public:
    explicit scoped_runtime(runtime_scope *scope) : outer_(current_scope) { current_scope = scope; }
    ~scoped_runtime() { current_scope = outer_; }
    scoped_runtime(const scoped_runtime &) = delete;
    scoped_runtime &operator=(const scoped_runtime &) = delete;

private:
    runtime_scope *outer_;
};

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


/* A run's standard error is logged through its request, as Apache's CGI
 * modules log a script's: one entry per line, at level error, with the
 * client, in the virtual host's error log. */

/* Bytes of standard error one run may log; the rest is counted, then
 * reported in one line. */
constexpr apr_size_t GUEST_STDERR_LIMIT = 64 * 1024;

/* A line longer than this is logged in several entries. */
constexpr apr_size_t GUEST_STDERR_LINE_MAX = 2048;

struct guest_stderr {
    request_rec *r;
    apr_size_t taken;    /* bytes accepted, at most GUEST_STDERR_LIMIT */
    apr_uint64_t dropped;
    apr_size_t line_len;
    char *line;          /* GUEST_STDERR_LINE_MAX bytes, taken at the first write */
};

/* The error log escapes control bytes, backslashes and non-ASCII bytes
 * itself, so that a guest cannot forge entries; a NUL byte, which would end
 * the message, becomes U+FFFD. */
const char *line_text(apr_pool_t *pool, const char *data, apr_size_t len)
{
    apr_size_t nuls = 0;
    for (apr_size_t i = 0; i < len; ++i) nuls += data[i] == '\0';
    auto *out = static_cast<char *>(apr_palloc(pool, len + 2 * nuls + 1));
    char *p = out;
    for (apr_size_t i = 0; i < len; ++i) {
        if (data[i] == '\0') {
            memcpy(p, "\xef\xbf\xbd", 3);
            p += 3;
        }
        else {
            *p++ = data[i];
        }
    }
    *p = '\0';
    return out;
}

void log_line(guest_stderr *log)
{
    apr_size_t len = log->line_len;
    log->line_len = 0;
    if (len > 0 && log->line[len - 1] == '\r') --len;
    if (len == 0) return;
    request_rec *r = log->r;
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "stderr from %s: %s", r->uri,
                  line_text(r->pool, log->line, len));
}

void receive(void *data, const char *bytes, size_t count)
{
    auto *log = static_cast<guest_stderr *>(data);
    apr_size_t room = GUEST_STDERR_LIMIT - log->taken;
    apr_size_t take = count < room ? count : room;
    log->dropped += count - take;
    log->taken += take;
    if (take > 0 && !log->line) log->line = static_cast<char *>(apr_palloc(log->r->pool, GUEST_STDERR_LINE_MAX));
    while (take > 0) {
        const void *nl = memchr(bytes, '\n', take);
        apr_size_t piece = nl ? static_cast<apr_size_t>(static_cast<const char *>(nl) - bytes) : take;
        while (piece > 0) {
            apr_size_t n = GUEST_STDERR_LINE_MAX - log->line_len;
            if (n > piece) n = piece;
            memcpy(log->line + log->line_len, bytes, n);
            log->line_len += n;
            bytes += n;
            take -= n;
            piece -= n;
            if (log->line_len == GUEST_STDERR_LINE_MAX) log_line(log);
        }
        if (nl) {
            log_line(log);
            ++bytes;
            --take;
        }
    }
}

/* Routes the context's standard error to the request's log. Returns NULL
 * (and standard error stays the server's own) when the runtime refuses. */
guest_stderr *guest_stderr_attach(request_rec *r, const char *executionctx_id)
{
    auto *log = static_cast<guest_stderr *>(apr_palloc(r->pool, sizeof(guest_stderr)));
    log->r = r;
    log->taken = 0;
    log->dropped = 0;
    log->line_len = 0;
    log->line = NULL;
    if (wasm_executionctx_stderr_handler_set(executionctx_id, receive, log) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "guest_stderr_attach() - WARNING! The module's standard error goes to the server's own");
        return NULL;
    }
    return log;
}

/* Logs the unfinished last line and how much was dropped; NULL is ignored. */
void guest_stderr_finish(guest_stderr *log)
{
    if (!log) return;
    log_line(log);
    if (log->dropped > 0) {
        request_rec *r = log->r;
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "stderr from %s: %" APR_UINT64_T_FMT " more bytes dropped (a run logs at most %"
                      APR_SIZE_T_FMT " bytes of standard error)",
                      r->uri, log->dropped, GUEST_STDERR_LIMIT);
    }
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

/* While the configuration is read (NULL otherwise), for wasm_check_config:
 * the records made, the latest of each id, and those naming a module, in the
 * order of their WasmModule. */
apr_array_header_t *config_records = NULL;
apr_hash_t *latest_record_of_id = NULL;
apr_array_header_t *module_records = NULL;

apr_status_t remove_wasm_config(void *config_id)
{
    wasm_config_remove(static_cast<const char *>(config_id));
    return APR_SUCCESS;
}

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

apr_uint64_t lower_bound(apr_uint64_t a, apr_uint64_t b)
{
    return a < b ? a : b;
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

/* The directory of compiled modules. The last WasmCacheDir of the server
 * configuration is taken from the configuration tree in pre_config, before
 * any WasmModule loads, wherever it stands; the directive's own handler only
 * checks where it is used. */
const char *const DEFAULT_CACHE_DIR = "/var/cache/tessaro";

const char *wasm_directive_WasmCacheDir(cmd_parms *cmd, void *, const char *)
{
    return ap_check_cmd_context(cmd, GLOBAL_ONLY);
}

const char *configured_cache_dir(apr_pool_t *pconf, apr_pool_t *ptemp)
{
    const char *dir = NULL;
    for (const ap_directive_t *d = ap_conftree; d != NULL; d = d->next) {
        if (strcasecmp(d->directive, "WasmCacheDir") != 0) continue;
        const char *args = d->args;
        const char *word = ap_getword_conf(ptemp, &args);
        if (strcasecmp(word, "none") == 0) dir = "";
        else if (*word != '\0') dir = ap_server_root_relative(pconf, word);
    }
    return dir;
}

const char *applied_cache_dir = "";

int wasm_pre_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp)
{
    /* Registered after LoadModule's unloading of this module, so that the
     * runtime forgets the handler before the module goes. */
    wasm_message_handler_set(runtime_message, NULL);
    apr_pool_cleanup_register(pconf, NULL, forget_runtime_messages, apr_pool_cleanup_null);
    config_records = apr_array_make(pconf, 16, sizeof(context_config *));
    latest_record_of_id = apr_hash_make(pconf);
    module_records = apr_array_make(pconf, 16, sizeof(context_config *));
    file_walk_off_given = false;
    const char *dir = configured_cache_dir(pconf, ptemp);
    if (dir == NULL) {
        /* The default, where it can be made safely (by root) or is there. */
        struct stat st;
        dir = (geteuid() == 0 || stat(DEFAULT_CACHE_DIR, &st) == 0) ? DEFAULT_CACHE_DIR : "";
    }
    int rc = wasm_module_cache_dir_set(dir);
    if (rc != 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, rc, pconf,
                      "wasm_pre_config() - ERROR! Couldn't set the directory of compiled modules to '%s'!", dir);
    }
    applied_cache_dir = dir;
    return OK;
}

/* The inode of the file the object at base was mapped from, or 0. */
ino_t mapped_inode(const void *base)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps) return 0;
    uintptr_t want = reinterpret_cast<uintptr_t>(base);
    ino_t inode = 0;
    char line[4096 + 128];
    while (fgets(line, sizeof line, maps)) {
        uintptr_t start;
        unsigned long long ino;
        if (sscanf(line, "%" SCNxPTR "-%*x %*s %*x %*s %llu", &start, &ino) == 2 && start == want) {
            inode = static_cast<ino_t>(ino);
            break;
        }
    }
    fclose(maps);
    return inode;
}

/*
 * The runtime library is never unloaded, so a restart loads a new one only
 * under a new file name (each version has its own). When the library this
 * module was built for was replaced on disk under the same name, or calls
 * go to another version's still loaded from an earlier start, the old code
 * keeps serving until Apache is stopped and started: says so, once.
 */
void check_runtime_library(server_rec *s)
{
    Dl_info bound;
    if (!dladdr(reinterpret_cast<void *>(&wasm_config_create), &bound) || !bound.dli_fname) return;
    const char *name = strrchr(bound.dli_fname, '/');
    name = name ? name + 1 : bound.dli_fname;
    const char *loaded = NULL;
    if (strncmp(name, "libcorvane.so", strlen("libcorvane.so")) == 0 && strcmp(name, TESSARO_RUNTIME_LIBRARY) != 0) {
        loaded = bound.dli_fname;
    }
    else {
        /* A preloaded library may stand in front of it (as in tests). */
        void *own = dlopen(TESSARO_RUNTIME_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
        Dl_info info;
        void *fn = own ? dlsym(own, "wasm_config_create") : NULL;
        if (fn && dladdr(fn, &info) && info.dli_fname) {
            struct stat st;
            ino_t inode = mapped_inode(info.dli_fbase);
            if (inode && (stat(info.dli_fname, &st) != 0 || st.st_ino != inode)) loaded = info.dli_fname;
        }
        if (own) dlclose(own);
    }
    if (loaded) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     "wasm_post_config() - WARNING! mod_tessaro " TESSARO_VERSION " runs with the runtime library "
                     "%s as it was loaded at an earlier start, not with " TESSARO_RUNTIME_LIBRARY
                     " as it is on disk now: stop Apache and start it again (apachectl stop; apachectl start) "
                     "to serve with the installed one",
                     loaded);
    }
}

/* Children run as User and can't write root's directory: they keep what they
 * compile (modules first named by .htaccess files) in user-UID beneath it,
 * made here for them by the parent (the directory itself was made when it was
 * set). Entries there are loaded only with the directory's key, which the
 * children hold from the parent and can't read from its file. Everything is
 * done on descriptors opened without following links, so that a link swapped
 * in meanwhile changes nothing else. */
void create_stats(server_rec *s);

int wasm_post_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *s)
{
    /* The first reading of the configuration at start-up is a dry run. */
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG) create_stats(s);
    ap_add_version_component(pconf, "mod_tessaro/" TESSARO_VERSION);
    check_runtime_library(s);
    uid_t user = ap_unixd_config.user_id;
    if (*applied_cache_dir == '\0' || geteuid() != 0 || user == 0) return OK;
    int dir = open(applied_cache_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return OK;  /* the runtime says why when it compiles */
    const char *name = apr_pstrdup(ptemp, corvane::user_dir_name(user).text);
    bool made = mkdirat(dir, name, corvane::kCacheDirMode) == 0;
    int own = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (own >= 0 && fstat(own, &st) == 0 && st.st_uid == 0) {
        if (made) fchmod(own, corvane::kCacheDirMode);  /* not narrowed by the umask */
        if (fchown(own, user, ap_unixd_config.group_id) != 0) {
            ap_log_error(APLOG_MARK, APLOG_WARNING, errno, s,
                         "wasm_post_config() - WARNING! Couldn't give '%s/%s' to the server's User",
                         applied_cache_dir, name);
        }
    }
    if (own >= 0) close(own);
    close(dir);
    return OK;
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
 * Counters for mod_status's page, in shared memory that the parent makes
 * once (kept across restarts) and every child adds to: one row per module
 * file, summed over all children, and one row per live child process.
 */
enum failure_kind { FAIL_TRAP, FAIL_EXIT_STATUS, FAIL_TIME_LIMIT, FAIL_MEMORY_LIMIT, FAIL_OUTPUT_LIMIT, FAIL_OTHER,
                    FAIL_KINDS };

const char *const FAILURE_NAMES[FAIL_KINDS] = {"trap", "exit_status", "time_limit", "memory_limit", "output_limit",
                                               "other"};
const char *const FAILURE_TITLES[FAIL_KINDS] = {"Trap", "Exit status", "Time limit", "Memory limit", "Output limit",
                                                "Other"};

constexpr apr_uint32_t STATS_MODULES = 512;
constexpr apr_size_t STATS_PATH_MAX = 512;

enum slot_state : apr_uint32_t { SLOT_FREE, SLOT_CLAIMED, SLOT_USED };

struct module_stats {
    apr_uint32_t state;
    apr_uint32_t hash;
    char path[STATS_PATH_MAX]; /* cut short beyond STATS_PATH_MAX - 1 bytes */
    apr_uint64_t runs;
    apr_uint64_t failures[FAIL_KINDS];
    apr_uint64_t run_us;
    apr_uint64_t longest_us;
    apr_uint64_t bytes_in;
    apr_uint64_t bytes_out;
};

struct process_stats {
    apr_uint64_t pid; /* 0: free */
    apr_uint64_t runs;
    apr_uint64_t on_demand_runs;
    apr_uint64_t cache_hits;
    apr_uint64_t cache_misses;
};

struct stats_area {
    apr_uint32_t processes; /* rows of process_stats that follow */
    module_stats modules[STATS_MODULES];
    process_stats process[1];
};

stats_area *stats = NULL;
process_stats *own_stats = NULL; /* this child's row */

const char *const STATS_KEY = "tessaro-stats";

void add(apr_uint64_t *counter, apr_uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

apr_uint64_t load(const apr_uint64_t *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

void raise_to(apr_uint64_t *counter, apr_uint64_t n)
{
    apr_uint64_t seen = load(counter);
    while (seen < n && !__atomic_compare_exchange_n(counter, &seen, n, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

apr_uint32_t path_hash(const char *path)
{
    apr_uint32_t h = 2166136261u;
    for (const char *p = path; *p && p - path < static_cast<long>(STATS_PATH_MAX) - 1; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return h;
}

bool same_path(const module_stats &row, apr_uint32_t hash, const char *path)
{
    return row.hash == hash && strncmp(row.path, path, STATS_PATH_MAX - 1) == 0;
}

/* The row of a module file, claimed when it has none; NULL when the table
 * is full or there is no shared memory. */
module_stats *module_row(const char *path)
{
    if (!stats) return NULL;
    apr_uint32_t hash = path_hash(path);
    for (apr_uint32_t i = 0; i < STATS_MODULES; ++i) {
        module_stats &row = stats->modules[(hash + i) % STATS_MODULES];
        apr_uint32_t state = __atomic_load_n(&row.state, __ATOMIC_ACQUIRE);
        if (state == SLOT_FREE) {
            apr_uint32_t expected = SLOT_FREE;
            if (__atomic_compare_exchange_n(&row.state, &expected, SLOT_CLAIMED, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_ACQUIRE)) {
                row.hash = hash;
                apr_cpystrn(row.path, path, STATS_PATH_MAX);
                __atomic_store_n(&row.state, SLOT_USED, __ATOMIC_RELEASE);
                return &row;
            }
            state = expected;
        }
        /* Another process is writing the row's path: it is there at once. */
        while (state == SLOT_CLAIMED) {
            apr_thread_yield();
            state = __atomic_load_n(&row.state, __ATOMIC_ACQUIRE);
        }
        if (same_path(row, hash, path)) return &row;
    }
    return NULL;
}

/* The module file a record runs: its WasmModule, or its .htaccess file's. */
const char *module_path_of(const context_config *rec)
{
    if (rec->htaccess && rec->htaccess->module_path) return rec->htaccess->module_path;
    return rec->module_path;
}

/* The section's record keeps its row's number for all its merged copies;
 * the number is only a cache. */
module_stats *record_row(const context_config *rec)
{
    const char *path = module_path_of(rec);
    if (!path || !stats) return NULL;
    apr_uint32_t *slot_of = rec->stats_slot;
    apr_uint32_t slot = __atomic_load_n(slot_of, __ATOMIC_RELAXED);
    if (slot) return &stats->modules[slot - 1];
    module_stats *row = module_row(path);
    if (row) __atomic_store_n(slot_of, static_cast<apr_uint32_t>(row - stats->modules) + 1, __ATOMIC_RELAXED);
    return row;
}

void publish_cache_stats()
{
    if (!own_stats) return;
    apr_uint64_t hits = 0, misses = 0;
    wasm_module_cache_stats_get(&hits, &misses);
    __atomic_store_n(&own_stats->cache_hits, hits, __ATOMIC_RELAXED);
    __atomic_store_n(&own_stats->cache_misses, misses, __ATOMIC_RELAXED);
}

bool process_alive(apr_uint64_t pid)
{
    return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

apr_status_t release_own_stats(void *)
{
    if (own_stats) __atomic_store_n(&own_stats->pid, 0, __ATOMIC_RELEASE);
    own_stats = NULL;
    return APR_SUCCESS;
}

/* A child takes a free row, or the row of a process that has ended. */
void stats_child_init(apr_pool_t *pchild)
{
    if (!stats) return;
    apr_uint64_t pid = static_cast<apr_uint64_t>(getpid());
    for (apr_uint32_t i = 0; i < stats->processes && !own_stats; ++i) {
        process_stats &row = stats->process[i];
        apr_uint64_t seen = __atomic_load_n(&row.pid, __ATOMIC_ACQUIRE);
        if (seen != 0 && process_alive(seen)) continue;
        if (__atomic_compare_exchange_n(&row.pid, &seen, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            row.runs = row.on_demand_runs = 0;
            own_stats = &row;
        }
    }
    publish_cache_stats();
    apr_pool_cleanup_register(pchild, NULL, release_own_stats, apr_pool_cleanup_null);
}

/* Made by the parent once, before its first children; a restart keeps it. */
void create_stats(server_rec *s)
{
    apr_pool_t *keep = s->process->pool;
    void *found = NULL;
    apr_pool_userdata_get(&found, STATS_KEY, keep);
    if (found) {
        stats = static_cast<stats_area *>(found);
        return;
    }
    int daemons = 0;
    if (ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &daemons) != APR_SUCCESS || daemons < 1) daemons = 1;
    /* Children of the generation before a restart may still run. */
    apr_uint32_t processes = static_cast<apr_uint32_t>(daemons) * 2 + 1;
    apr_size_t size = sizeof(stats_area) + sizeof(process_stats) * processes;
    apr_shm_t *shm = NULL;
    apr_status_t rv = apr_shm_create(&shm, size, NULL, keep);
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, rv, s,
                     "wasm_post_config() - WARNING! No shared memory for the status page's counters");
        return;
    }
    stats = static_cast<stats_area *>(apr_shm_baseaddr_get(shm));
    memset(stats, 0, size);
    stats->processes = processes;
    apr_pool_userdata_set(stats, STATS_KEY, apr_pool_cleanup_null, keep);
}

failure_kind failure_of(int cause)
{
    switch (cause) {
    case WASM_RUN_TRAP: return FAIL_TRAP;
    case WASM_RUN_EXIT_STATUS: return FAIL_EXIT_STATUS;
    case WASM_RUN_TIME_LIMIT: return FAIL_TIME_LIMIT;
    case WASM_RUN_MEMORY_LIMIT: return FAIL_MEMORY_LIMIT;
    case WASM_RUN_OUTPUT_LIMIT: return FAIL_OUTPUT_LIMIT;
    default: return FAIL_OTHER;
    }
}

const char *cause_name(int cause)
{
    return cause == WASM_RUN_OK ? "ok" : FAILURE_NAMES[failure_of(cause)];
}

/* n in decimal, in pool. */
const char *decimal(apr_pool_t *pool, apr_uint64_t n)
{
    char digits[20];
    char *at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    return apr_pstrmemdup(pool, at, static_cast<apr_size_t>(digits + sizeof digits - at));
}

/* Counts a run, notes it for the access log (%{tessaro-run-us}n and the
 * others) and logs it at level debug. */
void account_run(request_rec *r, const context_config *rec, const wasm_run_report &report)
{
    apr_uint64_t us = report.duration_ns / 1000;
    if (module_stats *row = record_row(rec)) {
        add(&row->runs, 1);
        if (report.cause != WASM_RUN_OK) add(&row->failures[failure_of(report.cause)], 1);
        add(&row->run_us, us);
        raise_to(&row->longest_us, us);
        add(&row->bytes_in, report.stdin_bytes);
        add(&row->bytes_out, report.stdout_bytes);
    }
    if (own_stats) {
        add(&own_stats->runs, 1);
        if (report.on_demand) add(&own_stats->on_demand_runs, 1);
        publish_cache_stats();
    }
    /* tessaro-module was noted before the run; the others are new to the
     * request, so they are added without a search (their names share the
     * four letters the table's search compares first). */
    const char *module = module_path_of(rec) ? module_path_of(rec) : "";
    const char *exit_status = report.exited ? apr_itoa(r->pool, report.exit_status) : "-";
    apr_table_addn(r->notes, "tessaro-run-us", decimal(r->pool, us));
    apr_table_addn(r->notes, "tessaro-cause", cause_name(report.cause));
    apr_table_addn(r->notes, "tessaro-exit-status", exit_status);
    apr_table_addn(r->notes, "tessaro-bytes-in", decimal(r->pool, report.stdin_bytes));
    apr_table_addn(r->notes, "tessaro-bytes-out", decimal(r->pool, report.stdout_bytes));
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  "content_handler() - DEBUG ran %s in %" APR_UINT64_T_FMT " us: %s, %s%s, %" APR_UINT64_T_FMT
                  " bytes in, %" APR_UINT64_T_FMT " bytes out%s",
                  module, us, cause_name(report.cause), report.exited ? "exit status " : "no exit status",
                  report.exited ? exit_status : "", report.stdin_bytes, report.stdout_bytes,
                  report.on_demand ? ", on the on-demand engine" : "");
}

/* The section on mod_status's page; ?auto gives one line per row. */
int wasm_status_hook(request_rec *r, int flags)
{
    if (!stats) return OK;
    const bool text = flags & AP_STATUS_SHORT;
    if (!text) {
        ap_rputs("<hr />\n<h2>tessaro</h2>\n<table border=\"1\"><tr><th>Module</th><th>Runs</th><th>Failures</th>", r);
        for (const char *title : FAILURE_TITLES) ap_rprintf(r, "<th>%s</th>", title);
        ap_rputs("<th>Run time (ms)</th><th>Longest run (ms)</th><th>Bytes in</th><th>Bytes out</th></tr>\n", r);
    }
    for (const module_stats &row : stats->modules) {
        if (__atomic_load_n(&row.state, __ATOMIC_ACQUIRE) != SLOT_USED) continue;
        apr_uint64_t failed = 0, failures[FAIL_KINDS];
        for (int k = 0; k < FAIL_KINDS; ++k) failed += failures[k] = load(&row.failures[k]);
        if (text) {
            ap_rprintf(r, "TessaroModule: runs=%" APR_UINT64_T_FMT " failures=%" APR_UINT64_T_FMT, load(&row.runs),
                       failed);
            for (int k = 0; k < FAIL_KINDS; ++k) {
                ap_rprintf(r, " %s=%" APR_UINT64_T_FMT, FAILURE_NAMES[k], failures[k]);
            }
            ap_rprintf(r, " run_us=%" APR_UINT64_T_FMT " longest_us=%" APR_UINT64_T_FMT " bytes_in=%" APR_UINT64_T_FMT
                       " bytes_out=%" APR_UINT64_T_FMT " path=%s\n",
                       load(&row.run_us), load(&row.longest_us), load(&row.bytes_in), load(&row.bytes_out),
                       ap_escape_logitem(r->pool, row.path));
            continue;
        }
        ap_rprintf(r, "<tr><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td>",
                   ap_escape_html(r->pool, row.path), load(&row.runs), failed);
        for (apr_uint64_t n : failures) ap_rprintf(r, "<td>%" APR_UINT64_T_FMT "</td>", n);
        ap_rprintf(r, "<td>%.3f</td><td>%.3f</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td></tr>\n",
                   static_cast<double>(load(&row.run_us)) / 1000, static_cast<double>(load(&row.longest_us)) / 1000,
                   load(&row.bytes_in), load(&row.bytes_out));
    }
    if (!text) {
        ap_rputs("</table>\n<table border=\"1\"><tr><th>PID</th><th>Runs</th><th>On-demand engine runs</th>"
                 "<th>Compile cache hits</th><th>Compile cache misses</th></tr>\n", r);
    }
    publish_cache_stats();
    for (apr_uint32_t i = 0; i < stats->processes; ++i) {
        const process_stats &row = stats->process[i];
        apr_uint64_t pid = __atomic_load_n(&row.pid, __ATOMIC_ACQUIRE);
        if (!process_alive(pid)) continue;
        ap_rprintf(r, text ? "TessaroProcess: pid=%" APR_UINT64_T_FMT " runs=%" APR_UINT64_T_FMT
                             " on_demand_runs=%" APR_UINT64_T_FMT " cache_hits=%" APR_UINT64_T_FMT
                             " cache_misses=%" APR_UINT64_T_FMT "\n"
                           : "<tr><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
                             "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td></tr>\n",
                   pid, load(&row.runs), load(&row.on_demand_runs), load(&row.cache_hits), load(&row.cache_misses));
    }
    if (!text) ap_rputs("</table>\n", r);
    return OK;
}

/* Request handling */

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

/* The request's CGI variables in one call: NAME=VALUE entries, each ended by
 * a NUL byte, in one block from the request's pool. A variable with an empty
 * name, which the block can't carry, sends them one by one instead. */
void add_cgi_variables(request_rec *r, const char *executionctx_id)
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

/*
 * Prefork children exit from inside their SIGHUP and SIGTERM handlers and
 * free memory on the way out: a signal that lands while the runtime is in
 * malloc (or holds a lock of its own) leaves the child waiting on that lock
 * until the parent kills it. A request is therefore handled with those two
 * signals held, and a stop that came meanwhile is taken when the handler
 * ends, or at the next wait on the client: waits on the client (reading the
 * body, sending the answer, the guest's sleeps) open them again, so that a
 * stop never waits for a slow client. (Worker threads of the threaded MPMs
 * hold every signal anyway: for them both are no-ops.)
 */
thread_local sigset_t signals_outside;  /* the thread's mask outside held sections */
thread_local int signals_held = 0;
/* 1 once a thread is known to hold both signals outside held sections too
 * (the threaded MPMs' workers): then holding and opening are left out. */
thread_local int stops_held_outside = 0;

class stop_signals_held {
public:
    stop_signals_held()
    {
        if (signals_held++ > 0 || stops_held_outside) return;
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGHUP);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, &signals_outside);
        stops_held_outside = sigismember(&signals_outside, SIGHUP) == 1 && sigismember(&signals_outside, SIGTERM) == 1;
    }
    ~stop_signals_held()
    {
        if (--signals_held == 0 && !stops_held_outside) pthread_sigmask(SIG_SETMASK, &signals_outside, NULL);
    }
    stop_signals_held(const stop_signals_held &) = delete;
    stop_signals_held &operator=(const stop_signals_held &) = delete;
};

/* Inside a held section: the thread's own mask again, for a wait. */
class stop_signals_open {
public:
    stop_signals_open() : held_(stops_held_outside ? 0 : signals_held)
    {
        if (held_ == 0) return;
        signals_held = 0;
        pthread_sigmask(SIG_SETMASK, &signals_outside, &inside_);
    }
    ~stop_signals_open()
    {
        if (held_ == 0) return;
        pthread_sigmask(SIG_SETMASK, &inside_, NULL);
        signals_held = held_;
    }
    stop_signals_open(const stop_signals_open &) = delete;
    stop_signals_open &operator=(const stop_signals_open &) = delete;

private:
    int held_;
    sigset_t inside_;
};

/*
 * The response, sent as the guest writes it. What the guest writes is
 * gathered in a brigade (small writes coalesce in its buckets) and passed to
 * the output filters when STREAM_THRESHOLD bytes are held, when the guest is
 * about to wait (a sleep, or a read of a body that has not arrived yet) and at
 * the end of the run, together with the end of the stream: a response that
 * fits under the threshold reaches the filters whole, framed with its length.
 * In CGI mode the header block is gathered first and parsed by Apache's
 * parser; the body follows.
 */
constexpr apr_size_t STREAM_THRESHOLD = 64 * 1024;

/* A plain-mode answer to a Range request is held up to this size, so that
 * Apache's byte-range filter sees it whole (with its end); a longer one is
 * streamed, and answered whole (200). */
constexpr apr_size_t RANGE_HOLD_LIMIT = 4 * 1024 * 1024;

/* A CGI header line (with its line feed) that Apache's parser reads whole,
 * and the size of a whole header block. */
constexpr apr_size_t CGI_HEADER_LINE_MAX = MAX_STRING_LEN - 2;
constexpr apr_size_t CGI_HEADER_BLOCK_MAX = 256 * 1024;

enum class stream_state {
    headers,  /* CGI: gathering the header block */
    body,     /* passing the body on */
    stopped,  /* the answer is decided (a refused header block, a 304): the rest is dropped */
};

struct response_stream {
    request_rec *r;
    apr_bucket_brigade *bb;
    apr_size_t pending;   /* bytes in bb */
    stream_state state;
    bool hold;            /* keep everything for the byte-range filter */
    bool sent;            /* the status and headers went out */
    bool client_gone;
    int answer;           /* what the handler returns once the answer is decided */
    /* CGI header block so far */
    char *head;
    apr_size_t head_len, head_cap;
    tessaro::CgiHeadScan head_scan;
};

/* Passes what is held on, with a FLUSH bucket if asked; false when the
 * client has gone away. */
bool pass_on(response_stream *s, bool flush)
{
    if (s->client_gone) return false;
    request_rec *r = s->r;
    if (flush) APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_flush_create(r->connection->bucket_alloc));
    if (APR_BRIGADE_EMPTY(s->bb)) return true;
    apr_status_t rv;
    {
        stop_signals_open open;
        rv = ap_pass_brigade(r->output_filters, s->bb);
    }
    apr_brigade_cleanup(s->bb);
    s->pending = 0;
    s->sent = true;
    if (rv != APR_SUCCESS || r->connection->aborted) s->client_gone = true;
    return !s->client_gone;
}

/* Returns 0 to go on, 1 to end the run. */
int stream_body(response_stream *s, const char *bytes, apr_size_t count)
{
    if (count == 0) return 0;
    if (!s->hold && s->pending + count >= STREAM_THRESHOLD) {
        /* Goes on at once from where the guest wrote it, with what was
         * gathered before: the core output filter copies only what it
         * cannot send now. */
        if (s->client_gone) return 1;
        APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_transient_create(bytes, count, s->r->connection->bucket_alloc));
        s->pending += count;
        return pass_on(s, false) ? 0 : 1;
    }
    apr_brigade_write(s->bb, NULL, NULL, bytes, count);
    s->pending += count;
    if (s->hold) {
        if (s->pending <= RANGE_HOLD_LIMIT) return 0;
        s->hold = false;
    }
    if (s->pending >= STREAM_THRESHOLD && !pass_on(s, false)) return 1;
    return 0;
}

/* The module file that answers the request, as its run noted it. */
const char *module_of(request_rec *r)
{
    const char *module = apr_table_get(r->notes, "tessaro-module");
    return module && *module ? module : "(no WasmModule)";
}

/* At most this many bytes of a guest's output go into an entry. */
constexpr apr_size_t EXCERPT_MAX = 40;

/* The start of text, escaped by the error log, as "excerpt" or "excerpt"... */
const char *excerpt(apr_pool_t *pool, const char *text, apr_size_t len)
{
    bool cut = len > EXCERPT_MAX;
    return apr_psprintf(pool, "\"%s\"%s", line_text(pool, text, cut ? EXCERPT_MAX : len), cut ? "..." : "");
}

void refuse_cgi_response(response_stream *s, const char *why)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, s->r, "ERROR! Invalid script response. %s; from %s", why,
                  module_of(s->r));
    s->state = stream_state::stopped;
    s->answer = HTTP_INTERNAL_SERVER_ERROR;
}

/* The value of the block's last Status header as Apache's parser takes it
 * (after the colon and any spaces), without the line's end; NULL when the
 * block has none. */
const char *status_sent(const char *block, apr_size_t block_len, apr_size_t *len)
{
    const char *value = NULL;
    const char *end = block + block_len;
    for (const char *line = block; line < end;) {
        const char *next = static_cast<const char *>(memchr(line, '\n', static_cast<apr_size_t>(end - line)));
        const char *stop = next ? next : end;
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<apr_size_t>(stop - line)));
        if (colon && colon - line == 6 && strncasecmp(line, "Status", 6) == 0) {
            value = colon + 1;
            while (value < stop && apr_isspace(*value)) ++value;
            const char *value_end = stop;
            while (value_end > value && apr_isspace(value_end[-1])) --value_end;
            *len = static_cast<apr_size_t>(value_end - value);
        }
        line = next ? next + 1 : end;
    }
    return value;
}

/* Three digits, alone or before the reason phrase. */
bool is_status_code(const char *value, apr_size_t len)
{
    for (apr_size_t i = 0; i < 3; ++i) {
        if (i >= len || !apr_isdigit(value[i])) return false;
    }
    return len == 3 || value[3] == ' ' || value[3] == '\t';
}

/* Parses the gathered header block (whole, or cut short by the end of the
 * run) and decides the answer; then the body follows. */
void parse_cgi_headers(response_stream *s, apr_size_t block_len, bool cut_short = false)
{
    request_rec *r = s->r;
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    /* The response's brigade, empty until the body begins. */
    apr_bucket_brigade *bb = s->bb;
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(s->head, block_len, list));
    char buffer[MAX_STRING_LEN];
    buffer[0] = '\0';
    /* Apache's parser logs its own complaint under this module: it is kept
     * out of the log, so that the entry below is the only one. */
    const ap_logconf *logged = r->log;
    ap_logconf *quiet = ap_new_log_config(r->pool, logged);
    ap_set_module_loglevel(r->pool, quiet, APLOG_MODULE_INDEX, APLOG_CRIT);
    r->log = quiet;
    int rc = ap_scan_script_header_err_brigade_ex(r, bb, buffer, APLOG_MODULE_INDEX);
    r->log = logged;
    apr_brigade_cleanup(bb);
    s->state = stream_state::stopped;
    if (rc == HTTP_NOT_MODIFIED) {
        /* The request's validators match: 304 is the answer, as with
         * Apache's own CGI modules. */
        r->status = HTTP_NOT_MODIFIED;
        s->answer = OK;
        return;
    }
    if (rc == HTTP_PRECONDITION_FAILED) {
        s->answer = rc;
        return;
    }
    if (rc != OK && rc != HTTP_OK) {
        /* The buffer holds the line the parser stopped at. */
        apr_size_t line_len = strlen(buffer);
        const char *what = line_len > 0 && !strchr(buffer, ':') ? "a header line without a colon"
                           : cut_short ? "the output ended before the blank line after the headers"
                                       : "a header the server refuses";
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "ERROR! Invalid script response. %s%s%s (status %d)%s; from %s",
                      what, line_len ? ": " : "", line_len ? excerpt(r->pool, buffer, line_len) : "", rc,
                      r->content_type ? "" : "; no Content-type header before it", module_of(r));
        s->answer = HTTP_INTERNAL_SERVER_ERROR;
        return;
    }
    /* An interim status would be followed by a body that the client reads
     * as the next status line: a final response must be 2xx to 5xx. */
    if (r->status < HTTP_OK || r->status > 599) {
        /* The parser reads the number with atoi(): what the guest sent is
         * named when it is not a status code at all ("banana" reads as 0). */
        apr_size_t sent_len = 0;
        const char *sent = status_sent(s->head, block_len, &sent_len);
        if (sent && !is_status_code(sent, sent_len)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "ERROR! Invalid script response. Status header %s is not a status code; from %s",
                          excerpt(r->pool, sent, sent_len), module_of(r));
        }
        else {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "ERROR! Invalid script response. Status %d is not the status of a final response; from %s",
                          r->status, module_of(r));
        }
        r->status = HTTP_OK;
        r->status_line = NULL;
        s->answer = HTTP_INTERNAL_SERVER_ERROR;
        return;
    }
    /* The server frames the body it sends: the script's own framing would
     * describe a different body, or split the response. */
    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->err_headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "Transfer-Encoding");
    apr_table_unset(r->err_headers_out, "Transfer-Encoding");
    s->state = stream_state::body;
    s->answer = OK;
}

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

/* Gathers the header block; once its blank line has come, parses it and
 * streams what follows as the body. Lines Apache's parser would cut in two
 * are refused, so that no part of a line becomes a header of its own. */
int gather_cgi_headers(response_stream *s, const char *bytes, apr_size_t count)
{
    /* One byte past the block's limit shows that it was passed. */
    apr_size_t take = CGI_HEADER_BLOCK_MAX + 1 - s->head_len;
    if (take > count) take = count;
    take = s->head_scan.feed(bytes, take);
    if (take > s->head_cap - s->head_len) {
        apr_size_t wanted = s->head_cap ? s->head_cap : 1024;
        while (wanted - s->head_len < take) wanted *= 2;
        auto *grown = static_cast<char *>(apr_palloc(s->r->pool, wanted));
        if (s->head_len) memcpy(grown, s->head, s->head_len);
        s->head = grown;
        s->head_cap = wanted;
    }
    memcpy(s->head + s->head_len, bytes, take);
    s->head_len += take;

    switch (s->head_scan.state()) {
    case tessaro::CgiHeadScan::line_too_long:
        refuse_cgi_response(s, apr_psprintf(s->r->pool, "A header line is longer than %" APR_SIZE_T_FMT " bytes",
                                            CGI_HEADER_LINE_MAX));
        return 0;
    case tessaro::CgiHeadScan::done:
        parse_cgi_headers(s, s->head_len);
        if (s->state != stream_state::body) return 0;
        return stream_body(s, bytes + take, count - take);
    case tessaro::CgiHeadScan::more:
        break;
    }
    if (s->head_len > CGI_HEADER_BLOCK_MAX) {
        refuse_cgi_response(s, apr_psprintf(s->r->pool, "The header block is longer than %" APR_SIZE_T_FMT " bytes",
                                            CGI_HEADER_BLOCK_MAX));
    }
    return 0;
}

/* The runtime's handler of the guest's standard output. */
int receive_output(void *data, const char *bytes, size_t count)
{
    auto *s = static_cast<response_stream *>(data);
    if (bytes == NULL) {
        /* The guest is about to wait: a stop that came is taken now, and
         * what it wrote goes out. */
        { stop_signals_open open; }
        if (s->state == stream_state::body && !s->hold && s->pending > 0 && !pass_on(s, true)) return 1;
        return 0;
    }
    switch (s->state) {
    case stream_state::headers:
        return gather_cgi_headers(s, bytes, count);
    case stream_state::body:
        return stream_body(s, bytes, count);
    case stream_state::stopped:
        break;  /* dropped */
    }
    return 0;
}

/* Sends the output to the stream instead of the context's buffer. */
response_stream *response_stream_attach(request_rec *r, const context_config *rec, const char *executionctx_id)
{
    auto *s = static_cast<response_stream *>(apr_pcalloc(r->pool, sizeof(response_stream)));
    s->r = r;
    s->bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    s->state = rec->cgi_enabled ? stream_state::headers : stream_state::body;
    s->head_scan = tessaro::CgiHeadScan(CGI_HEADER_LINE_MAX);
    s->answer = OK;
    /* Ranges of a plain response: Apache's byte-range filter needs the whole
     * response in one brigade. */
    s->hold = !rec->cgi_enabled && apr_table_get(r->headers_in, "Range") != NULL;
    if (wasm_executionctx_stdout_handler_set(executionctx_id, receive_output, s) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't stream the output of Wasm execution context '%s'! %s",
                      executionctx_id, runtime_cause(r->pool));
        return NULL;
    }
    return s;
}

/* Ends the response of a run that succeeded: the rest of the body with the
 * end of the stream (so that a response under the threshold is framed with
 * its length, and ranges can be cut from it), then a FLUSH below the
 * request's filters, so that the response leaves before Apache looks for the
 * connection's next request (held back, it would send every keep-alive
 * connection through the listener and back). */
void finish_response(response_stream *s)
{
    request_rec *r = s->r;
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_eos_create(list));
    if (!pass_on(s, false)) return;
    APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_flush_create(list));
    {
        stop_signals_open open;
        ap_pass_brigade(r->connection->output_filters, s->bb);
    }
    apr_brigade_cleanup(s->bb);
}

/* A run that failed after its status and headers went out: the response is
 * cut, as Apache's CGI modules do (an error bucket: no last chunk, and the
 * connection is closed). */
void abort_response(response_stream *s, int status)
{
    request_rec *r = s->r;
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    apr_brigade_cleanup(s->bb);
    r->connection->keepalive = AP_CONN_CLOSE;
    APR_BRIGADE_INSERT_TAIL(s->bb, ap_bucket_error_create(status, NULL, r->pool, list));
    APR_BRIGADE_INSERT_TAIL(s->bb, apr_bucket_eos_create(list));
    pass_on(s, false);
}

/*
 * The request body. With a Content-Length the guest reads it from the
 * input filters as it reads its standard input; a chunked body is read whole
 * first, so that CONTENT_LENGTH can be given, and kept in memory up to
 * SPOOL_MEMORY bytes, the rest in a temporary file.
 */
constexpr apr_size_t BODY_READ_SIZE = 65536;
constexpr apr_size_t SPOOL_MEMORY = 64 * 1024;

struct request_body {
    request_rec *r;
    response_stream *out;   /* flushed before a read that would wait */
    apr_bucket_brigade *bb;
    bool eos;
    int status;             /* HTTP status of a failed read, or OK */
    bool spooled;
    char *mem;
    apr_size_t mem_len, mem_pos;
    apr_file_t *file;       /* the rest of a spooled body, read from its start */
    apr_off_t length;
    apr_uint64_t given;     /* bytes the guest has read */
};

/* Maps a failed read to its HTTP status; an input filter that answered the
 * client itself (a body over LimitRequestBody) left that status in r. */
int body_read_status(request_rec *r, apr_status_t rv)
{
    int status = ap_map_http_request_error(rv, HTTP_BAD_REQUEST);
    if (status == AP_FILTER_ERROR && r->status >= 400) status = r->status;
    return status;
}

int64_t read_spooled(request_body *body, char *buffer, apr_size_t capacity)
{
    if (body->mem_pos < body->mem_len) {
        apr_size_t n = body->mem_len - body->mem_pos;
        if (n > capacity) n = capacity;
        memcpy(buffer, body->mem + body->mem_pos, n);
        body->mem_pos += n;
        return static_cast<int64_t>(n);
    }
    if (!body->file) return 0;
    apr_size_t n = capacity;
    apr_status_t rv = apr_file_read(body->file, buffer, &n);
    if (rv == APR_EOF) return 0;
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, body->r,
                      "content_handler() - ERROR! Couldn't read the spooled request body");
        return -1;
    }
    return static_cast<int64_t>(n);
}

/* The next piece of the body, from the spool or the connection. */
int64_t read_body_piece(request_body *body, char *buffer, size_t capacity)
{
    if (body->spooled) return read_spooled(body, buffer, capacity);
    request_rec *r = body->r;
    if (body->status != OK) return -1;
    if (capacity > BODY_READ_SIZE) capacity = BODY_READ_SIZE;
    while (!body->eos) {
        if (APR_BRIGADE_EMPTY(body->bb)) {
            apr_status_t rv = ap_get_brigade(r->input_filters, body->bb, AP_MODE_READBYTES, APR_NONBLOCK_READ,
                                             static_cast<apr_off_t>(capacity));
            if (APR_STATUS_IS_EAGAIN(rv) || (rv == APR_SUCCESS && APR_BRIGADE_EMPTY(body->bb))) {
                /* Nothing has arrived: what the guest wrote goes out before it waits. */
                apr_brigade_cleanup(body->bb);
                if (body->out && receive_output(body->out, NULL, 0) != 0) return -1;
                stop_signals_open open;
                rv = ap_get_brigade(r->input_filters, body->bb, AP_MODE_READBYTES, APR_BLOCK_READ,
                                    static_cast<apr_off_t>(capacity));
            }
            if (rv != APR_SUCCESS) {
                apr_brigade_cleanup(body->bb);
                body->status = body_read_status(r, rv);
                return -1;
            }
        }
        apr_size_t got = 0;
        while (!APR_BRIGADE_EMPTY(body->bb) && got < capacity) {
            apr_bucket *b = APR_BRIGADE_FIRST(body->bb);
            if (APR_BUCKET_IS_EOS(b)) {
                body->eos = true;
                apr_brigade_cleanup(body->bb);
                break;
            }
            const char *piece;
            apr_size_t len;
            apr_status_t rv = apr_bucket_read(b, &piece, &len, APR_BLOCK_READ);
            if (rv != APR_SUCCESS) {
                apr_brigade_cleanup(body->bb);
                body->status = body_read_status(r, rv);
                return -1;
            }
            if (len > capacity - got) {
                apr_bucket_split(b, capacity - got);
                len = capacity - got;
            }
            memcpy(buffer + got, piece, len);
            got += len;
            apr_bucket_delete(b);
        }
        if (got > 0) return static_cast<int64_t>(got);
    }
    return 0;
}

/* The runtime's reader of the guest's standard input. */
int64_t read_body(void *data, char *buffer, size_t capacity)
{
    auto *body = static_cast<request_body *>(data);
    int64_t got = read_body_piece(body, buffer, capacity);
    if (got > 0) body->given += static_cast<apr_uint64_t>(got);
    return got;
}

/* Reads a chunked body whole: OK, or the HTTP status of the failure. */
int spool_body(request_body *body)
{
    request_rec *r = body->r;
    body->spooled = true;
    body->mem = static_cast<char *>(apr_palloc(r->pool, SPOOL_MEMORY));
    apr_bucket_brigade *bb = body->bb;
    for (;;) {
        apr_status_t rv;
        {
            stop_signals_open open;
            rv = ap_get_brigade(r->input_filters, bb, AP_MODE_READBYTES, APR_BLOCK_READ, BODY_READ_SIZE);
        }
        if (rv != APR_SUCCESS) {
            apr_brigade_cleanup(bb);
            return body_read_status(r, rv);
        }
        for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
            if (APR_BUCKET_IS_EOS(b)) {
                apr_brigade_cleanup(bb);
                if (body->file) {
                    apr_off_t start = 0;
                    rv = apr_file_seek(body->file, APR_SET, &start);
                    if (rv != APR_SUCCESS) goto file_failed;
                }
                return OK;
            }
            if (APR_BUCKET_IS_METADATA(b)) continue;
            const char *piece;
            apr_size_t len;
            rv = apr_bucket_read(b, &piece, &len, APR_BLOCK_READ);
            if (rv != APR_SUCCESS) {
                apr_brigade_cleanup(bb);
                return body_read_status(r, rv);
            }
            body->length += static_cast<apr_off_t>(len);
            apr_size_t in_mem = SPOOL_MEMORY - body->mem_len;
            if (in_mem > len) in_mem = len;
            memcpy(body->mem + body->mem_len, piece, in_mem);
            body->mem_len += in_mem;
            if (in_mem == len) continue;
            if (!body->file) {
                const char *dir = NULL;
                rv = apr_temp_dir_get(&dir, r->pool);
                if (rv != APR_SUCCESS) goto file_failed;
                char *name = apr_pstrcat(r->pool, dir, "/tessaro-body-XXXXXX", NULL);
                rv = apr_file_mktemp(&body->file, name,
                                     APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL |
                                         APR_FOPEN_DELONCLOSE | APR_FOPEN_BUFFERED,
                                     r->pool);
                if (rv != APR_SUCCESS) goto file_failed;
            }
            rv = apr_file_write_full(body->file, piece + in_mem, len - in_mem, NULL);
            if (rv != APR_SUCCESS) goto file_failed;
        }
        apr_brigade_cleanup(bb);
        continue;
    file_failed:
        apr_brigade_cleanup(bb);
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                      "content_handler() - ERROR! Couldn't keep the request body in a temporary file");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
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

void log_body_failure(request_rec *r, int status, bool cut = false)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "content_handler() - ERROR! Couldn't read HTTP Request Body! (HTTP status %d)%s", status,
                  cut ? "; the response had begun: it is cut and the connection closed" : "");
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

/* Where a trap happened, from the engine's text of it (quoted by the
 * runtime: its line breaks are "\n"): "wasm trap: ..., in FUNCTION at
 * OFFSET"; NULL when the text has no trap in it. */
const char *trap_in_words(apr_pool_t *pool, const char *cause)
{
    const char *what = strstr(cause, "wasm trap: ");
    if (!what) return NULL;
    for (const char *later; (later = strstr(what + 1, "wasm trap: "));) what = later;
    apr_size_t what_len = strcspn(what, "\\\"");
    /* The runtime's note on the memory is said separately. */
    const char *note = strstr(what, " (its memory of ");
    if (note && static_cast<apr_size_t>(note - what) < what_len) what_len = static_cast<apr_size_t>(note - what);
    const char *frame = strstr(cause, "backtrace:\\n");
    if (!frame) return apr_pstrndup(pool, what, what_len);
    frame += strlen("backtrace:\\n");
    while (*frame == ' ') ++frame;
    if (strncmp(frame, "0:", 2) == 0) frame += 2;
    while (*frame == ' ') ++frame;
    apr_size_t frame_len = strcspn(frame, "\\\"");
    const char *dash = static_cast<const char *>(memchr(frame, '-', frame_len));
    if (dash && dash > frame + 1 && dash[-1] == ' ' && dash[1] == ' ') {
        /* "0x2f - module!function" */
        return apr_psprintf(pool, "%.*s, in %.*s at offset %.*s", static_cast<int>(what_len), what,
                            static_cast<int>(frame + frame_len - dash - 2), dash + 2,
                            static_cast<int>(dash - 1 - frame), frame);
    }
    return apr_psprintf(pool, "%.*s, in %.*s", static_cast<int>(what_len), what, static_cast<int>(frame_len), frame);
}

/* A failed run in words, with the limit and the directive that set it. */
const char *run_failure_in_words(request_rec *r, const context_config *rec, const wasm_run_report &report,
                                 apr_uint64_t timeout_ms, const char *limit_directive)
{
    apr_pool_t *p = r->pool;
    const char *cause = runtime_cause(p);
    switch (report.cause) {
    case WASM_RUN_TIME_LIMIT:
        return apr_psprintf(p, "stopped at its time limit of %" APR_UINT64_T_FMT " ms (%s)", timeout_ms,
                            limit_directive);
    case WASM_RUN_OUTPUT_LIMIT:
        return apr_psprintf(p, "stopped when its output passed the limit of %" APR_UINT64_T_FMT " bytes (%s)",
                            rec->max_output ? rec->max_output : report.stdout_bytes,
                            rec->max_output ? "WasmMaxOutput" : "the default");
    case WASM_RUN_EXIT_STATUS:
        return apr_psprintf(p, "the module ended with exit status %d", report.exit_status);
    case WASM_RUN_TRAP: {
        const char *trap = trap_in_words(p, cause);
        return trap ? trap : cause;
    }
    case WASM_RUN_MEMORY_LIMIT: {
        const char *how = report.exited ? apr_psprintf(p, "the module ended with exit status %d", report.exit_status)
                                        : trap_in_words(p, cause);
        return apr_psprintf(p, "%s%sits memory reached the limit of %" APR_UINT64_T_FMT " bytes (%s)", how ? how : "",
                            how ? ", as " : "", rec->max_memory ? rec->max_memory : corvane::kDefaultMaxMemory,
                            rec->max_memory ? "WasmMaxMemory" : "the default");
    }
    default:
        if (!module_path_of(rec)) return "no WasmModule applies to this URL";
        if (rec->module_failed) {
            return apr_psprintf(p, "its WasmModule did not load when the configuration was read (%s)", rec->module_failed);
        }
        return cause;
    }
}

/* The end of the script's part of a URL that skips the file walk: where its
 * <Location>'s URL (or pattern's match) ends, at the end of a path
 * component; without one, the whole URL. */
size_t script_part_of(const request_rec *r, const context_config *rec)
{
    const char *uri = r->uri;
    size_t end = strlen(uri);
    const core_dir_config *location = rec->location;
    if (!location || !location->d) return end;
    if (location->r) {
        ap_regmatch_t match;
        if (ap_regexec(location->r, uri, 1, &match, 0) != 0 || match.rm_eo < 0) return end;
        end = static_cast<size_t>(match.rm_eo);
        while (end > 0 && uri[end - 1] == '/') --end;
    }
    else if (location->d_is_fnmatch) {
        return end;
    }
    else {
        end = strlen(location->d);
        while (end > 0 && location->d[end - 1] == '/') --end;
        if (strncmp(uri, location->d, end) != 0) return strlen(uri);
    }
    while (uri[end] && uri[end] != '/') ++end;
    return end;
}

/* Requests that a <Location> with WasmModule and WasmFileWalk Off serves are
 * mapped to no file, as mod_proxy maps its URLs: the core's directory and
 * file walks, which stat every component of the path, read .htaccess files
 * and apply <Directory> and <Files> sections, are skipped. The file name is
 * what the section's part of the URL translated to, the rest of the URL is
 * the path info. TRACE is left to the core. */
int wasm_map_to_storage(request_rec *r)
{
    if (!file_walk_off_given || r->method_number == M_TRACE) return DECLINED;
    /* The sections that apply before the walk; the core merges them again
     * (from its cache) onto the server's once this hook returns. */
    ap_conf_vector_t *server_defaults = r->per_dir_config;
    bool walked = ap_location_walk(r) == OK && ap_if_walk(r) == OK;
    auto *rec = static_cast<const context_config *>(ap_get_module_config(r->per_dir_config, &tessaro_module));
    r->per_dir_config = server_defaults;
    if (!walked || !rec || rec->file_walk != file_walk_off || !module_path_of(rec) || !r->filename) return DECLINED;
    const char *rest = r->uri + script_part_of(r, rec);
    size_t rest_len = strlen(rest);
    size_t name_len = strlen(r->filename);
    if (rest_len && rest_len < name_len && strcmp(r->filename + name_len - rest_len, rest) == 0) {
        r->path_info = apr_pstrdup(r->pool, rest);
        r->filename = apr_pstrmemdup(r->pool, r->filename, name_len - rest_len);
    }
    return OK;
}

/* A context's id is random, and one that meets a live context's fails the
 * creation; such a creation is tried again, under a new id. */
constexpr int CONTEXT_CREATE_ATTEMPTS = 3;

const char *create_execution_ctx(const context_config *rec)
{
    for (int attempt = 1;; ++attempt) {
        const char *id = wasm_executionctx_create_from_config(rec->config_id);
        bool collided = strncmp(id, "ERROR!", 6) == 0 && strstr(id, "' already exist!") != NULL;
        if (!collided || attempt == CONTEXT_CREATE_ATTEMPTS) return id;
        wasm_return_const_char_ownership(id);
    }
}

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
    const char *executionctx_id = create_execution_ctx(rec);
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

/* The default bound of a run's descriptors shares half the child's
 * descriptor limit among the threads that may run modules at once. */
void wasm_child_init(apr_pool_t *pchild, server_rec *)
{
    int threads = 1;
    if (ap_mpm_query(AP_MPMQ_MAX_THREADS, &threads) != APR_SUCCESS || threads < 1) threads = 1;
    wasm_executionctx_threads_set(static_cast<uint32_t>(threads));
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        apr_uint64_t share = static_cast<apr_uint64_t>(rl.rlim_cur) / 2 / static_cast<apr_uint64_t>(threads);
        default_max_files = share > 16 ? share : 16;
    }
    stats_child_init(pchild);
}

void wasm_register_hooks(apr_pool_t *)
{
    ap_hook_child_init(wasm_child_init, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_pre_config(wasm_pre_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_check_config(wasm_check_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_post_config(wasm_post_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_map_to_storage(wasm_map_to_storage, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_handler(content_handler, NULL, NULL, APR_HOOK_MIDDLE);
    APR_OPTIONAL_HOOK(ap, status_hook, wasm_status_hook, NULL, NULL, APR_HOOK_MIDDLE);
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

}  // namespace

extern "C" {
module AP_MODULE_DECLARE_DATA tessaro_module = {
    STANDARD20_MODULE_STUFF,
    wasm_create_dir_config,
    wasm_merge_dir_config,
    wasm_create_server_config,
    NULL,
    wasm_directives,
    wasm_register_hooks,
    0,
};
}
