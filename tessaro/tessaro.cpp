/*
 * mod_tessaro: answers requests routed to the "wasm-handler" handler by
 * running a WebAssembly (WASI) module through libcorvane, either as a plain
 * program (its standard output is the body) or as a CGI (CGI variables as its
 * environment, the request body as its standard input, its output parsed as a
 * CGI response).
 */
#include "module.h"

#include "config_hooks.h"
#include "dir_config.h"
#include "directives.h"
#include "file_walk.h"
#include "handler.h"
#include "module_load.h"
#include "server_status.h"

#include "ap_mpm.h"
#include "http_request.h"
#include "mod_status.h"

#include <corvane.h>

#include <sys/resource.h>

namespace tessaro {

namespace {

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

}  // namespace

}  // namespace tessaro

extern "C" {
module AP_MODULE_DECLARE_DATA tessaro_module = {
    STANDARD20_MODULE_STUFF,
    tessaro::wasm_create_dir_config,
    tessaro::wasm_merge_dir_config,
    tessaro::wasm_create_server_config,
    NULL,
    tessaro::wasm_directives,
    tessaro::wasm_register_hooks,
    0,
};
}
