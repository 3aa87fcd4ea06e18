/*
 * The module's counters: mod_status's page, and each run's notes and debug
 * line.
 */
#ifndef TESSARO_SERVER_STATUS_H
#define TESSARO_SERVER_STATUS_H

#include "dir_config.h"

#include <corvane.h>

namespace tessaro {

void create_stats(server_rec *s);
void stats_child_init(apr_pool_t *pchild);
void account_run(request_rec *r, const context_config *rec, const wasm_run_report &report);
int wasm_status_hook(request_rec *r, int flags);

}  // namespace tessaro

#endif
