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

#include "guest_stderr.h"

#include <cerrno>
#include <cstdint>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA tessaro_module;
}
APLOG_USE_MODULE(tessaro);

namespace {

constexpr int CONTEXT_SERVER = 1;
constexpr int CONTEXT_DIRECTORY = 2;

/* The request body is read in pieces of this size. */
constexpr apr_off_t BODY_READ_SIZE = 16384;

/* ap_rwrite() takes an int count: larger outputs go out in several writes. */
constexpr apr_size_t MAX_WRITE = apr_size_t{1} << 30;

const char *const HANDLER_NAME = "wasm-handler";

struct context_config {
    int context_kind;
    int cgi_enabled;
    int map_filenames;
    const char *config_id;
    apr_uint64_t timeout_ms; /* WasmTimeout; 0: the server's Timeout */
};

/* The largest output the runtime can hand back. */
constexpr apr_uint64_t MAX_OUTPUT_LIMIT = 0xFFFFFFFFu;

/* Per-directory and per-server records: each owns one Wasm configuration. */

void create_wasm_config(apr_pool_t *pool, const char *config_id)
{
    int rc = wasm_config_create(config_id);
    if (rc != 0) {
        ap_log_perror(APLOG_MARK, APLOG_ERR, rc, pool,
                      "wasm_config_create() - ERROR! Couldn't create Wasm config for context '%s' !",
                      config_id);
    }
}

void *wasm_create_dir_config(apr_pool_t *pool, char *dir)
{
    auto *rec = static_cast<context_config *>(apr_pcalloc(pool, sizeof(context_config)));
    rec->context_kind = CONTEXT_DIRECTORY;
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
    rec->context_kind = CONTEXT_SERVER;
    rec->config_id = apr_pstrcat(pool, "SVR(", s->server_hostname ? s->server_hostname : "", ")",
                                 NULL);
    create_wasm_config(pool, rec->config_id);
    return rec;
}

/* Directives. Failures in the runtime are logged; configuration goes on. */

const char *wasm_directive_WasmModule(cmd_parms *, void *mconfig, const char *path)
{
    auto *rec = static_cast<context_config *>(mconfig);
    int rc = tessaro_module_load(path);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmModule() - ERROR! Couldn't load Wasm Module '%s'!", path);
    }
    rc = wasm_config_module_set(rec->config_id, path);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmModule() - ERROR! Couldn't set Wasm Module '%s' to Wasm config '%s'!",
                     path, rec->config_id);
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

const char *wasm_directive_WasmArg(cmd_parms *, void *mconfig, const char *arg)
{
    auto *rec = static_cast<context_config *>(mconfig);
    int rc = wasm_config_arg_add(rec->config_id, arg);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmArg() - ERROR! Couldn't add arg '%s' to Wasm config '%s'!",
                     arg, rec->config_id);
    }
    return NULL;
}

const char *wasm_directive_WasmEnv(cmd_parms *, void *mconfig, const char *name, const char *value)
{
    auto *rec = static_cast<context_config *>(mconfig);
    int rc = wasm_config_env_add(rec->config_id, name, value);
    if (rc != 0) {
        /* Values may be secrets: only the name goes to the log. */
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmEnv() - ERROR! Couldn't add env var '%s=<withheld>' to Wasm config '%s'!",
                     name, rec->config_id);
    }
    return NULL;
}

const char *wasm_directive_WasmDir(cmd_parms *, void *mconfig, const char *dir)
{
    auto *rec = static_cast<context_config *>(mconfig);
    int rc = wasm_config_dir_add(rec->config_id, dir);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmDir() - ERROR! Couldn't preopen dir '%s' for Wasm config '%s'!",
                     dir, rec->config_id);
    }
    return NULL;
}

const char *wasm_directive_WasmMapDir(cmd_parms *, void *mconfig, const char *map, const char *dir)
{
    auto *rec = static_cast<context_config *>(mconfig);
    int rc = wasm_config_mapdir_add(rec->config_id, map, dir);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmMapDir() - ERROR! Couldn't preopen dir '%s' with mapping to '%s' for Wasm config '%s'!",
                     dir, map, rec->config_id);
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
    int rc = wasm_config_timeout_set(rec->config_id, ms);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmTimeout() - ERROR! Couldn't set timeout %s to Wasm config '%s'!",
                     arg, rec->config_id);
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
    int rc = wasm_config_max_memory_set(rec->config_id, bytes);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmMaxMemory() - ERROR! Couldn't set max memory %s to Wasm config '%s'!",
                     arg, rec->config_id);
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
    int rc = wasm_config_max_output_set(rec->config_id, bytes);
    if (rc != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_directive_WasmMaxOutput() - ERROR! Couldn't set max output %s to Wasm config '%s'!",
                     arg, rec->config_id);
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

int env_add_callback(void *rec, const char *key, const char *value)
{
    int rc = wasm_executionctx_env_add(static_cast<const char *>(rec), key, value);
    if (rc != 0) {
        /* CGI variables carry cookies and credentials: the value is not logged. */
        ap_log_error(APLOG_MARK, APLOG_ERR, rc, NULL,
                     "wasm_executionctx_env_add() - ERROR! Couldn't add env variable '%s = <withheld>' to Wasm execution context!",
                     key);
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

/* Appends len bytes to the body, doubling its request-pool buffer when full. */
void append_body(request_rec *r, char **body, apr_size_t *size, apr_size_t *capacity,
                 const char *data, apr_size_t len)
{
    if (len > *capacity - *size) {
        apr_size_t wanted = *capacity ? *capacity : BODY_READ_SIZE;
        while (wanted - *size < len) wanted *= 2;
        auto *grown = static_cast<char *>(apr_palloc(r->pool, wanted));
        if (*size) memcpy(grown, *body, *size);
        *body = grown;
        *capacity = wanted;
    }
    memcpy(*body + *size, data, len);
    *size += len;
}

/*
 * Reads the whole request body, de-chunking a chunked one. Returns OK, or the
 * HTTP status for a body that cannot be read whole (a read error, or a body
 * shorter than its declared length); *body and *length are then left as they
 * were, as they are when there is no body.
 */
int read_request_body(request_rec *r, char **body, apr_off_t *length)
{
    int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK) return rc;
    if (!ap_should_client_block(r)) return OK;

    char *data = NULL;
    apr_size_t size = 0, capacity = 0;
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
            if (len) append_body(r, &data, &size, &capacity, piece, len);
        }
        apr_brigade_cleanup(bb);
    }
    apr_brigade_destroy(bb);
    *body = data;
    *length = static_cast<apr_off_t>(size);
    return OK;
}

/* Writes len bytes; a client that has gone away ends the writing. */
void write_body(request_rec *r, const char *data, apr_size_t len)
{
    while (len > 0) {
        apr_size_t n = len < MAX_WRITE ? len : MAX_WRITE;
        if (ap_rwrite(data, static_cast<int>(n), r) < 0) return;
        data += n;
        len -= n;
    }
}

/* Writes the whole body, whose length is known. */
void send_body(request_rec *r, const char *data, apr_size_t len)
{
    if (!apr_table_get(r->headers_out, "Content-Length")) ap_set_content_length(r, len);
    write_body(r, data, len);
}

/* Parses the CGI headers of the output and writes the body after them. */
int write_cgi_response(request_rec *r, const char *output, apr_size_t output_len)
{
    char buffer[MAX_STRING_LEN];
    memset(buffer, 0, sizeof buffer);
    const char *termch = NULL;
    int termarg = 0;
    int rc = ap_scan_script_header_err_strs(r, buffer, &termch, &termarg, output,
                                            static_cast<const char *>(NULL));
    if (rc != OK && rc != HTTP_OK) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                      "ERROR! Invalid script response. On header #%i, found character '%s': %s",
                      termarg, termch ? termch : "", buffer);
        if (!r->content_type) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                          "ERROR! Couldn't find mandatory 'Content-type' HTTP header (i.e.: \"Content-type: text/html\n\n\")");
        }
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    /* The parser stops at the first NUL byte: with the text used up, the
     * body is whatever follows that byte. */
    const char *rest = termch ? termch : output + strlen(output);
    apr_size_t offset = static_cast<apr_size_t>(rest - output);
    send_body(r, rest, offset < output_len ? output_len - offset : 0);
    return OK;
}

void release_execution_ctx(request_rec *r, const char *executionctx_id)
{
    int rc = wasm_executionctx_deallocate(executionctx_id);
    if (rc != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                      "content_handler() - ERROR! Couldn't deallocate Wasm execution context: '%s'",
                      executionctx_id);
    }
    wasm_return_const_char_ownership(executionctx_id);
}

int content_handler(request_rec *r)
{
    if (!r->handler || strcmp(r->handler, HANDLER_NAME) != 0) return DECLINED;
    if (r->header_only) return OK;

    auto *rec = static_cast<const context_config *>(
        ap_get_module_config(r->per_dir_config, &tessaro_module));
    const char *executionctx_id = wasm_executionctx_create_from_config(rec->config_id);
    guest_stderr *stderr_log = guest_stderr_attach(r, executionctx_id);

    if (rec->cgi_enabled) {
        ap_add_common_vars(r);
        ap_add_cgi_vars(r);
        if (rec->map_filenames) map_cgi_filenames(r, rec);
        apr_table_do(env_add_callback, const_cast<char *>(executionctx_id), r->subprocess_env,
                     NULL);

        char *body = NULL;
        apr_off_t length = 0;
        int rc = read_request_body(r, &body, &length);
        if (rc != OK) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                          "content_handler() - ERROR! Couldn't read HTTP Request Body!");
            release_execution_ctx(r, executionctx_id);
            return rc;
        }
        rc = wasm_executionctx_stdin_set(executionctx_id, body, static_cast<uint64_t>(length));
        if (rc != 0) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                          "content_handler() - ERROR! Couldn't set HTTP Request Body as stdin!");
        }
    }

    /* Without WasmTimeout a run may take as long as the server waits for
     * its clients, as with Apache's own CGI modules. */
    apr_uint64_t timeout_ms = rec->timeout_ms;
    if (!timeout_ms) {
        timeout_ms = static_cast<apr_uint64_t>(apr_time_as_msec(r->server->timeout));
        if (!timeout_ms) timeout_ms = 1;
        int rc = wasm_executionctx_timeout_set(executionctx_id, timeout_ms);
        if (rc != 0) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                          "content_handler() - ERROR! Couldn't set the time limit of Wasm execution context '%s'!",
                          executionctx_id);
        }
    }

    const char *output = NULL;
    uint32_t output_len = 0;
    int rc = wasm_executionctx_run(executionctx_id, &output, &output_len);
    guest_stderr_finish(stderr_log);
    if (rc != 0 && wasm_executionctx_last_run_timed_out()) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, HTTP_GATEWAY_TIME_OUT, r,
                      "content_handler() - ERROR! Wasm execution context '%s' stopped at its time limit of "
                      "%" APR_UINT64_T_FMT " ms (%s)!",
                      executionctx_id, timeout_ms, rec->timeout_ms ? "WasmTimeout" : "Timeout");
        release_execution_ctx(r, executionctx_id);
        return HTTP_GATEWAY_TIME_OUT;
    }
    if (rc != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rc, r,
                      "content_handler() - ERROR! Couldn't run Wasm execution context '%s'!",
                      executionctx_id);
    }

    int status = OK;
    if (rec->cgi_enabled) {
        status = write_cgi_response(r, output, output_len);
    }
    else if (output) {
        send_body(r, output, output_len);
    }
    else {
        status = HTTP_INTERNAL_SERVER_ERROR;
    }

    if (output) wasm_return_const_char_ownership(output);
    release_execution_ctx(r, executionctx_id);
    /* The response leaves now, before Apache looks for the connection's next
     * request; held back, it would send every keep-alive connection through
     * the listener and back between two requests. */
    if (status == OK) ap_rflush(r);
    return status;
}

void wasm_register_hooks(apr_pool_t *)
{
    ap_hook_pre_config(wasm_pre_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_post_config(wasm_post_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_handler(content_handler, NULL, NULL, APR_HOOK_MIDDLE);
}

/* The command table wants every handler as a function without parameters. */
template <typename F>
cmd_func directive(F handler)
{
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

const command_rec wasm_directives[] = {
    AP_INIT_TAKE1("WasmModule", directive(wasm_directive_WasmModule), NULL, OR_OPTIONS, "Load a Wasm Module from disk"),
    AP_INIT_TAKE1("WasmArg", directive(wasm_directive_WasmArg), NULL, OR_OPTIONS, "Add arg context for the Wasm Module"),
    AP_INIT_TAKE2("WasmEnv", directive(wasm_directive_WasmEnv), NULL, OR_OPTIONS, "Set environtment variable for the Wasm Module"),
    AP_INIT_TAKE1("WasmDir", directive(wasm_directive_WasmDir), NULL, OR_OPTIONS, "Preopen Dir for the Wasm Module"),
    AP_INIT_TAKE2("WasmMapDir", directive(wasm_directive_WasmMapDir), NULL, OR_OPTIONS, "Preopen Dir with Mapping for the Wasm Module"),
    AP_INIT_FLAG("WasmEnableCGI", directive(wasm_directive_WasmEnableCGI), NULL, OR_OPTIONS, "Whether this WebAssembly module behaves as a CGI"),
    AP_INIT_TAKE1("WasmCacheDir", directive(wasm_directive_WasmCacheDir), NULL, RSRC_CONF, "Directory of compiled modules (none: compile at every start)"),
    AP_INIT_FLAG("WasmMapCGIFileNames", directive(wasm_directive_WasmMapCGIFileNames), NULL, OR_OPTIONS, "Whether SCRIPT_FILENAME should be mapped based on WasmMapDir mounts when running as a CGI"),
    AP_INIT_TAKE1("WasmTimeout", directive(wasm_directive_WasmTimeout), NULL, OR_OPTIONS, "Time limit of one run: seconds, or with a unit (ms, s, mi, hr); default: Timeout"),
    AP_INIT_TAKE1("WasmMaxMemory", directive(wasm_directive_WasmMaxMemory), NULL, OR_OPTIONS, "Limit of each linear memory (and table) of one run, in bytes (K, M or G suffix); default 4G"),
    AP_INIT_TAKE1("WasmMaxOutput", directive(wasm_directive_WasmMaxOutput), NULL, OR_OPTIONS, "Limit of the standard output of one run, in bytes (K, M or G suffix); default 4294967295"),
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
