/*
 * A failed run in the words of its error log entry.
 */
#ifndef TESSARO_RUN_FAILURE_H
#define TESSARO_RUN_FAILURE_H

#include "dir_config.h"

#include <corvane.h>

namespace tessaro {

const char *run_failure_in_words(request_rec *r, const context_config *rec, const wasm_run_report &report,
                                 apr_uint64_t timeout_ms, const char *limit_directive);

}  // namespace tessaro

#endif
