/*
 * Loading a WasmModule into the runtime: those of the server configuration
 * once it is read, with the largest memory bound their runs may have; those
 * of .htaccess files when a request uses them.
 */
#ifndef TESSARO_MODULE_LOAD_H
#define TESSARO_MODULE_LOAD_H

#include "dir_config.h"

namespace tessaro {

bool load_and_set_module(server_rec *s, apr_pool_t *pool, context_config *rec, const char *config_id,
                         const char *path, const directive_origin &at, apr_uint64_t max_memory, bool set);

int wasm_check_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *s);

}  // namespace tessaro

#endif
