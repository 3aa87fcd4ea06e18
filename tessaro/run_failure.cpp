/*
 * Puts a failed run into the sentence its log entry carries. run_failure_in_words fetches the
 * runtime's last message for this thread, then lets the report's cause choose the words: a limit
 * is named with its figure and where it was set, an exit with its status, and a trap is cut out of
 * the engine's text by trap_in_words. It must run on the thread of the run, before another runtime
 * failure replaces that message. The result is a literal or lives in the request's pool.
 */
#include "run_failure.h"

#include "runtime_log.h"

#include "apr_strings.h"

#include "bounds/run_limits.h"

#include <cstring>

namespace tessaro {

namespace {

/* Where a trap happened, from the engine's text of it (quoted by the
 * runtime: its line breaks are "\n"): "wasm trap: ..., in FUNCTION at
 * OFFSET"; NULL when the text has no trap in it. */
const char *trap_in_words(apr_pool_t *pool, const char *cause)
{
    const char *what = strstr(cause, "wasm trap: ");
    if (!what) return NULL;
    // Moves on to the last mention of a trap; searching from what + 1 keeps it from finding the
    // same one again.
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
    // For "0x2f - app!run" the dash is at 5 and frame_len is 14: the offset is the 5 - 1 = 4 bytes
    // before the space, the function the 14 - 5 - 2 = 7 bytes after it. Without a dash between
    // spaces the frame is quoted whole.
    if (dash && dash > frame + 1 && dash[-1] == ' ' && dash[1] == ' ') {
        /* "0x2f - module!function" */
        return apr_psprintf(pool, "%.*s, in %.*s at offset %.*s", static_cast<int>(what_len), what,
                            static_cast<int>(frame + frame_len - dash - 2), dash + 2,
                            static_cast<int>(dash - 1 - frame), frame);
    }
    return apr_psprintf(pool, "%.*s, in %.*s", static_cast<int>(what_len), what, static_cast<int>(frame_len), frame);
}

}  // namespace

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
        // how stays NULL when the module did not exit and the text has no trap in it; the sentence
        // then starts at "its memory reached".
        const char *how = report.exited ? apr_psprintf(p, "the module ended with exit status %d", report.exit_status)
                                        : trap_in_words(p, cause);
        return apr_psprintf(p, "%s%sits memory reached the limit of %" APR_UINT64_T_FMT " bytes (%s)", how ? how : "",
                            how ? ", as " : "", rec->max_memory ? rec->max_memory : corvane::kDefaultMaxMemory,
                            rec->max_memory ? "WasmMaxMemory" : "the default");
    }
    default:
        // Asked first, since without a module the runtime's message would not explain the failure.
        if (!module_path_of(rec)) return "no WasmModule applies to this URL";
        if (rec->module_failed) {
            return apr_psprintf(p, "its WasmModule did not load when the configuration was read (%s)", rec->module_failed);
        }
        return cause;
    }
}

}  // namespace tessaro
