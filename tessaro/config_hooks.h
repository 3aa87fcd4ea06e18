/*
 * What each reading of the configuration begins and ends with: the runtime's
 * message handler, the records' lists, the directory of compiled modules and
 * the children's directory beneath it.
 */
#ifndef TESSARO_CONFIG_HOOKS_H
#define TESSARO_CONFIG_HOOKS_H

#include "module.h"

namespace tessaro {

const char *wasm_directive_WasmCacheDir(cmd_parms *cmd, void *, const char *);

int wasm_pre_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp);
int wasm_post_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *s);

}  // namespace tessaro

#endif
