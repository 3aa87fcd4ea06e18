/*
 * mod_tessaro: answers requests routed to the "wasm-handler" handler by
 * running a WebAssembly (WASI) module through libcorvane, either as a plain
 * program (its standard output is the body) or as a CGI (CGI variables as its
 * environment, the request body as its standard input, its output parsed as a
 * CGI response).
 */

#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_script.h"
#include "unixd.h"

#include "apr_buckets.h"
#include "apr_lib.h"
#include "apr_strings.h"
#include "apr_tables.h"
#include "apr_thread_proc.h"

#include <corvane.h>

#include "cgi_head.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA tessaro_module;
}
APLOG_USE_MODULE(tessaro);

namespace {

/* The request body is read in pieces of this size. */
constexpr apr_off_t BODY_READ_SIZE = 16384;

const char *const HANDLER_NAME = "wasm-handler";

struct context_config {
    int cgi_enabled;
    int map_filenames;
    const char *config_id;
    apr_uint64_t timeout_ms; /* WasmTimeout; 0: the server's Timeout */
};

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
    char line[GUEST_STDERR_LINE_MAX];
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

/* The largest output the runtime can hand back. */
constexpr apr_uint64_t MAX_OUTPUT_LIMIT = 0xFFFFFFFFu;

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
    if (wasm_config_create(config_id) != 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, 0, pool,
                      "wasm_config_create() - ERROR! Couldn't create Wasm config for context '%s' ! %s",
                      config_id, runtime_cause(pool));
    }
}

void *wasm_create_dir_config(apr_pool_t *pool, char *dir)
{
    auto *rec = static_cast<context_config *>(apr_pcalloc(pool, sizeof(context_config)));
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_RUN_MPM) {
        /* A record made from an .htaccess file while requests are served: it
         * gets an id of the worker thread's own, so that re-creating it does
         * not empty a configuration another request is using. */
        apr_os_thread_t thread = apr_os_thread_current();
        rec->config_id = apr_psprintf(pool, "DIR(%s)#%pT", dir ? dir : "", &thread);
    }
    else {
        rec->config_id = apr_pstrcat(pool, "DIR(", dir ? dir : "", ")", NULL);
    }
    create_wasm_config(pool, rec->config_id);
    return rec;
}

void *wasm_create_server_config(apr_pool_t *pool, server_rec *s)
{
    auto *rec = static_cast<context_config *>(apr_pcalloc(pool, sizeof(context_config)));
    rec->config_id = apr_pstrcat(pool, "SVR(", s->server_hostname ? s->server_hostname : "", ")",
                                 NULL);
    create_wasm_config(pool, rec->config_id);
    return rec;
}

/*
 * Directives. Failures in the runtime are logged (the runtime's own line on
 * standard error gives the cause) and configuration goes on.
 */

const char *wasm_directive_WasmModule(cmd_parms *cmd, void *mconfig, const char *path)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (tessaro_module_load(path) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmModule() - ERROR! Couldn't load Wasm Module '%s'! %s", path,
                     runtime_cause(cmd->temp_pool));
    }
    if (wasm_config_module_set(rec->config_id, path) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmModule() - ERROR! Couldn't set Wasm Module '%s' to Wasm config '%s'! %s",
                     path, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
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

/* Children run as User and can't write root's directory: they keep what they
 * compile (modules first named by .htaccess files) in user-UID beneath it,
 * made here for them by the parent. */
int wasm_post_config(apr_pool_t *, apr_pool_t *, apr_pool_t *ptemp, server_rec *s)
{
    uid_t user = ap_unixd_config.user_id;
    if (*applied_cache_dir == '\0' || geteuid() != 0 || user == 0) return OK;
    const char *own = apr_psprintf(ptemp, "%s/user-%lu", applied_cache_dir, static_cast<unsigned long>(user));
    if (mkdir(applied_cache_dir, 0755) == 0) chmod(applied_cache_dir, 0755);
    if (mkdir(own, 0755) == 0) chmod(own, 0755);
    struct stat st;
    if (lstat(own, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        lchown(own, user, ap_unixd_config.group_id) != 0) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, errno, s,
                     "wasm_post_config() - WARNING! Couldn't give '%s' to the server's User", own);
    }
    return OK;
}

const char *wasm_directive_WasmArg(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (wasm_config_arg_add(rec->config_id, arg) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmArg() - ERROR! Couldn't add arg '%s' to Wasm config '%s'! %s",
                     arg, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
}

const char *wasm_directive_WasmEnv(cmd_parms *cmd, void *mconfig, const char *name,
                                   const char *value)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (wasm_config_env_add(rec->config_id, name, value) != 0) {
        /* Values may be secrets: only the name goes to the log. */
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmEnv() - ERROR! Couldn't add env var '%s=<withheld>' to Wasm config '%s'! %s",
                     name, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
}

const char *wasm_directive_WasmDir(cmd_parms *cmd, void *mconfig, const char *dir)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (wasm_config_dir_add(rec->config_id, dir) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmDir() - ERROR! Couldn't preopen dir '%s' for Wasm config '%s'! %s",
                     dir, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
}

const char *wasm_directive_WasmMapDir(cmd_parms *cmd, void *mconfig, const char *map,
                                      const char *dir)
{
    auto *rec = static_cast<context_config *>(mconfig);
    if (wasm_config_mapdir_add(rec->config_id, map, dir) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmMapDir() - ERROR! Couldn't preopen dir '%s' with mapping to '%s' for Wasm config '%s'! %s",
                     dir, map, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
}

/* A byte count with an optional K, M or G suffix (powers of 1024); 0 when the
 * text is none or overflows. */
apr_uint64_t parse_byte_count(const char *text)
{
    if (!apr_isdigit(*text)) return 0;
    char *end = NULL;
    errno = 0;
    apr_uint64_t count = apr_strtoi64(text, &end, 10);
    if (errno || count == 0) return 0;
    apr_uint64_t scale = 1;
    if (*end == 'K' || *end == 'k') scale = apr_uint64_t{1} << 10;
    else if (*end == 'M' || *end == 'm') scale = apr_uint64_t{1} << 20;
    else if (*end == 'G' || *end == 'g') scale = apr_uint64_t{1} << 30;
    else if (*end) return 0;
    if (*end && end[1]) return 0;
    if (count > APR_UINT64_MAX / scale) return 0;
    return count * scale;
}

const char *wasm_directive_WasmTimeout(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    apr_interval_time_t timeout = 0;
    if (ap_timeout_parameter_parse(arg, &timeout, "s") != APR_SUCCESS || timeout <= 0) {
        return apr_psprintf(cmd->pool, "WasmTimeout: '%s' is not a time above zero (seconds, or with a "
                            "unit: ms, s, mi, hr)", arg);
    }
    apr_uint64_t ms = static_cast<apr_uint64_t>((timeout + 999) / 1000);
    rec->timeout_ms = ms;
    if (wasm_config_timeout_set(rec->config_id, ms) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmTimeout() - ERROR! Couldn't set timeout %s to Wasm config '%s'! %s",
                     arg, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
}

const char *wasm_directive_WasmMaxMemory(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    apr_uint64_t bytes = parse_byte_count(arg);
    if (bytes == 0) {
        return apr_psprintf(cmd->pool, "WasmMaxMemory: '%s' is not a byte count above zero (with K, M or G "
                            "if wanted)", arg);
    }
    if (wasm_config_max_memory_set(rec->config_id, bytes) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmMaxMemory() - ERROR! Couldn't set max memory %s to Wasm config '%s'! %s",
                     arg, rec->config_id, runtime_cause(cmd->temp_pool));
    }
    return NULL;
}

const char *wasm_directive_WasmMaxOutput(cmd_parms *cmd, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    apr_uint64_t bytes = parse_byte_count(arg);
    if (bytes == 0 || bytes > MAX_OUTPUT_LIMIT) {
        return apr_psprintf(cmd->pool, "WasmMaxOutput: '%s' is not a byte count from 1 to 4294967295 (with "
                            "K, M or G if wanted)", arg);
    }
    if (wasm_config_max_output_set(rec->config_id, bytes) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, cmd->server,
                     "wasm_directive_WasmMaxOutput() - ERROR! Couldn't set max output %s to Wasm config '%s'! %s",
                     arg, rec->config_id, runtime_cause(cmd->temp_pool));
    }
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
 * The request body, held once: malloc'ed so that it can grow by realloc
 * (large blocks move by remapping, not copying) and be freed as soon as the
 * runtime has its copy; the request pool frees it on every other path.
 */
struct request_body {
    char *data;
    apr_size_t size;
    apr_size_t capacity;
    bool present;  /* the request had a body (possibly empty) */
};

apr_status_t free_body(void *data)
{
    auto *body = static_cast<request_body *>(data);
    free(body->data);
    body->data = NULL;
    body->size = body->capacity = 0;
    return APR_SUCCESS;
}

void release_body(request_rec *r, request_body *body)
{
    apr_pool_cleanup_run(r->pool, body, free_body);
}

bool reserve_body(request_body *body, apr_size_t wanted)
{
    if (wanted <= body->capacity) return true;
    void *grown = realloc(body->data, wanted);
    if (!grown) return false;
    body->data = static_cast<char *>(grown);
    body->capacity = wanted;
    return true;
}

bool append_body(request_body *body, const char *data, apr_size_t len)
{
    if (len > body->capacity - body->size) {
        apr_size_t wanted = body->capacity ? body->capacity : BODY_READ_SIZE;
        while (wanted - body->size < len) {
            if (wanted > APR_SIZE_MAX / 2) return false;
            wanted *= 2;
        }
        if (!reserve_body(body, wanted)) return false;
    }
    memcpy(body->data + body->size, data, len);
    body->size += len;
    return true;
}

/*
 * Reads the whole request body, de-chunking a chunked one, into a buffer
 * sized from the declared length when the server's limit admits it and grown
 * otherwise. Returns OK, or the HTTP status for a body that cannot be read
 * whole (a read error, or a body shorter than its declared length).
 */
int read_request_body(request_rec *r, request_body *body)
{
    int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK) return rc;
    if (!ap_should_client_block(r)) return OK;
    body->present = true;

    apr_off_t limit = ap_get_limit_req_body(r);
    if (r->remaining > 0 && limit > 0 && r->remaining <= limit &&
        static_cast<apr_uint64_t>(r->remaining) < APR_SIZE_MAX) {
        if (!reserve_body(body, static_cast<apr_size_t>(r->remaining))) {
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        }
    }

    apr_bucket_brigade *bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    bool seen_eos = false;
    while (!seen_eos) {
        apr_status_t rv = ap_get_brigade(r->input_filters, bb, AP_MODE_READBYTES, APR_BLOCK_READ,
                                         BODY_READ_SIZE);
        if (rv != APR_SUCCESS) {
            apr_brigade_destroy(bb);
            return ap_map_http_request_error(rv, HTTP_BAD_REQUEST);
        }
        for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
             b = APR_BUCKET_NEXT(b)) {
            if (APR_BUCKET_IS_EOS(b)) {
                seen_eos = true;
                break;
            }
            if (APR_BUCKET_IS_METADATA(b)) continue;
            const char *piece;
            apr_size_t len;
            rv = apr_bucket_read(b, &piece, &len, APR_BLOCK_READ);
            if (rv != APR_SUCCESS) {
                apr_brigade_destroy(bb);
                return ap_map_http_request_error(rv, HTTP_BAD_REQUEST);
            }
            if (len && !append_body(body, piece, len)) {
                apr_brigade_destroy(bb);
                return HTTP_REQUEST_ENTITY_TOO_LARGE;
            }
        }
        apr_brigade_cleanup(bb);
    }
    apr_brigade_destroy(bb);
    return OK;
}

/*
 * Prefork children exit from inside their SIGHUP and SIGTERM handlers and
 * free memory on the way out: a signal that lands while the runtime is in
 * malloc (or holds a lock of its own) leaves the child waiting on that lock
 * until the parent kills it. The runtime's calls therefore run with those
 * two signals held; one that came meanwhile is taken as soon as they end.
 * Waits on the client (the request body, the answer) are left open to them,
 * so that a stop never waits for a slow client. (Worker threads of the
 * threaded MPMs hold every signal anyway.)
 */
class stop_signals_held {
public:
    stop_signals_held() { hold(); }
    ~stop_signals_held() { release(); }
    stop_signals_held(const stop_signals_held &) = delete;
    stop_signals_held &operator=(const stop_signals_held &) = delete;

    void hold()
    {
        if (held_) return;
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGHUP);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, &before_);
        held_ = true;
    }
    void release()
    {
        if (!held_) return;
        pthread_sigmask(SIG_SETMASK, &before_, NULL);
        held_ = false;
    }

private:
    sigset_t before_;
    bool held_ = false;
};

/* Gives the output back to the runtime once Apache is done with it. */
void give_back_output(void *output)
{
    stop_signals_held held;
    wasm_return_const_char_ownership(output);
}

/*
 * Sends the output from offset on as the body, framed with its length. The
 * output goes to Apache as it stands (a heap bucket that gives it back to the
 * runtime when sent or dropped, as for HEAD), and the response leaves now,
 * before Apache looks for the connection's next request: held back, it would
 * send every keep-alive connection through the listener and back.
 */
void send_output(request_rec *r, const char *output, apr_size_t output_len, apr_size_t offset)
{
    apr_size_t len = offset < output_len ? output_len - offset : 0;
    ap_set_content_length(r, static_cast<apr_off_t>(len));
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, list);
    if (len > 0) {
        apr_bucket *b = apr_bucket_heap_create(output, output_len, give_back_output, list);
        if (offset > 0) {
            apr_bucket_split(b, offset);
            apr_bucket *rest = APR_BUCKET_NEXT(b);
            apr_bucket_delete(b);
            b = rest;
        }
        APR_BRIGADE_INSERT_TAIL(bb, b);
    }
    else {
        wasm_return_const_char_ownership(output);
    }
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(list));
    /* A client that has gone away changes nothing here. */
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
}

/*
 * Parses the CGI headers of the output; on success sends the body after
 * them and returns OK (the output is then Apache's to give back), otherwise
 * returns 500 and the output is still the caller's.
 */
int send_cgi_response(request_rec *r, const char *output, apr_size_t output_len)
{
    /* The parser reads a line into a buffer of MAX_STRING_LEN - 1 bytes with
     * its '\n' and takes the rest of a longer one as another header. */
    tessaro::CgiHeadScan head(MAX_STRING_LEN - 2);
    head.feed(output, output_len);
    if (head.state() == tessaro::CgiHeadScan::line_too_long) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "ERROR! Invalid script response. On header #%u, the line is longer than %d bytes",
                      head.line(), MAX_STRING_LEN - 2);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    char buffer[MAX_STRING_LEN];
    buffer[0] = '\0';  /* the parser writes what it reports into it */
    const char *termch = NULL;
    int termarg = 0;
    int rc = ap_scan_script_header_err_strs(r, buffer, &termch, &termarg, output,
                                            static_cast<const char *>(NULL));
    if (rc != OK && rc != HTTP_OK) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "ERROR! Invalid script response. On header #%i, found character '%s': %s",
                      termarg, termch ? termch : "", buffer);
        if (!r->content_type) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "ERROR! Couldn't find mandatory 'Content-type' HTTP header (i.e.: \"Content-type: text/html\n\n\")");
        }
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    /* An interim status would be followed by a body that the client reads
     * as the next status line: a final response must be 2xx to 5xx. */
    if (r->status < HTTP_OK || r->status > 599) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "ERROR! Invalid script response. Status %d is not the status of a final response",
                      r->status);
        r->status = HTTP_OK;
        r->status_line = NULL;
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    /* The server frames the body it sends: the script's own framing would
     * describe a different body, or split the response. */
    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->err_headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "Transfer-Encoding");
    apr_table_unset(r->err_headers_out, "Transfer-Encoding");
    /* The parser stops at the first NUL byte: with the text used up, the
     * body is whatever follows that byte. */
    const char *rest = termch ? termch : output + strlen(output);
    send_output(r, output, output_len, static_cast<apr_size_t>(rest - output));
    return OK;
}

void release_execution_ctx(request_rec *r, const char *executionctx_id)
{
    if (wasm_executionctx_deallocate(executionctx_id) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't deallocate Wasm execution context: '%s' %s",
                      executionctx_id, runtime_cause(r->pool));
    }
    wasm_return_const_char_ownership(executionctx_id);
}

/* CGI mode: the request's variables as environment, its body as stdin. */
int prepare_cgi_run(request_rec *r, const context_config *rec, const char *executionctx_id,
                    stop_signals_held &held)
{
    /* The body is read first, so that a chunked one has a length to show. */
    auto *body = static_cast<request_body *>(apr_pcalloc(r->pool, sizeof(request_body)));
    apr_pool_cleanup_register(r->pool, body, free_body, apr_pool_cleanup_null);
    held.release();
    int rc = read_request_body(r, body);
    held.hold();
    if (rc != OK) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't read HTTP Request Body! (HTTP status %d)",
                      rc);
        release_body(r, body);
        return rc;
    }

    ap_add_common_vars(r);
    ap_add_cgi_vars(r);
    if (body->present && !apr_table_get(r->subprocess_env, "CONTENT_LENGTH")) {
        apr_table_setn(r->subprocess_env, "CONTENT_LENGTH",
                       apr_psprintf(r->pool, "%" APR_SIZE_T_FMT, body->size));
    }
    if (rec->map_filenames) map_cgi_filenames(r, rec);
    env_target target = {r, executionctx_id};
    apr_table_do(env_add_callback, &target, r->subprocess_env, NULL);

    if (wasm_executionctx_stdin_set(executionctx_id, body->data, body->size) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't set HTTP Request Body as stdin! %s",
                      runtime_cause(r->pool));
    }
    release_body(r, body);
    return OK;
}

int content_handler(request_rec *r)
{
    if (!r->handler || strcmp(r->handler, HANDLER_NAME) != 0) return DECLINED;

    /* HEAD runs like GET, so that both get the same status and headers;
     * Apache drops the body. */
    auto *rec = static_cast<const context_config *>(
        ap_get_module_config(r->per_dir_config, &tessaro_module));
    stop_signals_held held;
    const char *executionctx_id = wasm_executionctx_create_from_config(rec->config_id);
    guest_stderr *stderr_log = guest_stderr_attach(r, executionctx_id);

    if (rec->cgi_enabled) {
        int rc = prepare_cgi_run(r, rec, executionctx_id, held);
        if (rc != OK) {
            release_execution_ctx(r, executionctx_id);
            return rc;
        }
    }

    /* Without WasmTimeout a run may take as long as the server waits for
     * its clients, as with Apache's own CGI modules. */
    apr_uint64_t timeout_ms = rec->timeout_ms;
    if (!timeout_ms) {
        timeout_ms = static_cast<apr_uint64_t>(apr_time_as_msec(r->server->timeout));
        if (!timeout_ms) timeout_ms = 1;
        if (wasm_executionctx_timeout_set(executionctx_id, timeout_ms) != 0) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "content_handler() - ERROR! Couldn't set the time limit of Wasm execution context '%s'! %s",
                          executionctx_id, runtime_cause(r->pool));
        }
    }

    const char *output = NULL;
    uint32_t output_len = 0;
    int rc = wasm_executionctx_run(executionctx_id, &output, &output_len);
    guest_stderr_finish(stderr_log);
    if (rc != 0) {
        if (wasm_executionctx_last_run_timed_out()) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "content_handler() - ERROR! Wasm execution context '%s' stopped at its time limit of "
                          "%" APR_UINT64_T_FMT " ms (%s)!",
                          executionctx_id, timeout_ms, rec->timeout_ms ? "WasmTimeout" : "Timeout");
            release_execution_ctx(r, executionctx_id);
            return HTTP_GATEWAY_TIME_OUT;
        }
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "content_handler() - ERROR! Couldn't run Wasm execution context '%s'! %s",
                      executionctx_id, runtime_cause(r->pool));
    }
    release_execution_ctx(r, executionctx_id);
    held.release();

    int status = OK;
    if (rec->cgi_enabled) {
        status = send_cgi_response(r, output, output_len);
        if (status != OK && output) {
            held.hold();
            wasm_return_const_char_ownership(output);
        }
    }
    else if (output) {
        send_output(r, output, output_len, 0);
    }
    else {
        status = HTTP_INTERNAL_SERVER_ERROR;
    }
    return status;
}

void wasm_register_hooks(apr_pool_t *)
{
    ap_hook_pre_config(wasm_pre_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_post_config(wasm_post_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_handler(content_handler, NULL, NULL, APR_HOOK_MIDDLE);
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

command_rec directive(const char *name, flag_handler handler, const char *help)
{
    return AP_INIT_FLAG(name, as_cmd_func(handler), NULL, OR_OPTIONS, help);
}

const command_rec wasm_directives[] = {
    directive("WasmModule", wasm_directive_WasmModule, "Load a Wasm Module from disk"),
    directive("WasmArg", wasm_directive_WasmArg, "Add arg context for the Wasm Module"),
    directive("WasmEnv", wasm_directive_WasmEnv, "Set environtment variable for the Wasm Module"),
    directive("WasmDir", wasm_directive_WasmDir, "Preopen Dir for the Wasm Module"),
    directive("WasmMapDir", wasm_directive_WasmMapDir, "Preopen Dir with Mapping for the Wasm Module"),
    directive("WasmEnableCGI", wasm_directive_WasmEnableCGI, "Whether this WebAssembly module behaves as a CGI"),
    directive("WasmCacheDir", wasm_directive_WasmCacheDir, "Directory of compiled modules (none: compile at every start)", RSRC_CONF),
    directive("WasmMapCGIFileNames", wasm_directive_WasmMapCGIFileNames, "Whether SCRIPT_FILENAME should be mapped based on WasmMapDir mounts when running as a CGI"),
    directive("WasmTimeout", wasm_directive_WasmTimeout, "Time limit of one run: seconds, or with a unit (ms, s, mi, hr); default: Timeout"),
    directive("WasmMaxMemory", wasm_directive_WasmMaxMemory, "Limit of each linear memory (and table) of one run, in bytes (K, M or G suffix); default 4G"),
    directive("WasmMaxOutput", wasm_directive_WasmMaxOutput, "Limit of the standard output of one run, in bytes (K, M or G suffix); default 4294967295"),
    {NULL, NULL, NULL, 0, RAW_ARGS, NULL},
};

}  // namespace

extern "C" {
module AP_MODULE_DECLARE_DATA tessaro_module = {
    STANDARD20_MODULE_STUFF,
    wasm_create_dir_config,
    NULL,
    wasm_create_server_config,
    NULL,
    wasm_directives,
    wasm_register_hooks,
    0,
};
}
