#include "config_hooks.h"

#include "dir_config.h"
#include "file_walk.h"
#include "runtime_library.h"
#include "runtime_log.h"
#include "server_status.h"

#include "http_main.h"
#include "unixd.h"

#include "apr_strings.h"

#include <corvane.h>

#include "cache/cache_layout.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {

namespace {

/* The directory of compiled modules. The last WasmCacheDir of the server
 * configuration is taken from the configuration tree in pre_config, before
 * any WasmModule loads, wherever it stands; the directive's own handler only
 * checks where it is used. */
const char *const DEFAULT_CACHE_DIR = "/var/cache/tessaro";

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

}  // namespace

const char *wasm_directive_WasmCacheDir(cmd_parms *cmd, void *, const char *)
{
    return ap_check_cmd_context(cmd, GLOBAL_ONLY);
}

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

/* Children run as User and can't write root's directory: they keep what they
 * compile (modules first named by .htaccess files) in user-UID beneath it,
 * made here for them by the parent (the directory itself was made when it was
 * set). Entries there are loaded only with the directory's key, which the
 * children hold from the parent and can't read from its file. Everything is
 * done on descriptors opened without following links, so that a link swapped
 * in meanwhile changes nothing else. */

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

}  // namespace tessaro
