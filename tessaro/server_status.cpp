/*
 * Counts module runs in shared memory and shows the totals on mod_status's page. The parent calls
 * create_stats before it forks, so that children inherit the mapping; a child takes its process
 * row in stats_child_init, account_run adds a finished run to the module's row and the child's
 * own, and wasm_status_hook reads the rows while others may be adding to them. No lock is held:
 * rows are claimed by compare-and-exchange and counters change atomically, so figures on one page
 * can be a run apart. Without the memory, stats stays NULL and the counting is skipped.
 */
#include "server_status.h"

#include "http_protocol.h"
#include "ap_mpm.h"
#include "mod_status.h"

#include "apr_shm.h"
#include "apr_strings.h"
#include "apr_thread_proc.h"

#include <cerrno>
#include <cstring>

#include <signal.h>
#include <unistd.h>

namespace tessaro {

namespace {

/*
 * Counters for mod_status's page, in shared memory that the parent makes
 * once (kept across restarts) and every child adds to: one row per module
 * file, summed over all children, and one row per live child process.
 */
enum failure_kind { FAIL_TRAP, FAIL_EXIT_STATUS, FAIL_TIME_LIMIT, FAIL_MEMORY_LIMIT, FAIL_OUTPUT_LIMIT, FAIL_OTHER,
                    FAIL_KINDS };

// Both arrays are indexed by failure_kind: a new kind needs its entry at the same place in each,
// and a case in failure_of.
const char *const FAILURE_NAMES[FAIL_KINDS] = {"trap", "exit_status", "time_limit", "memory_limit", "output_limit",
                                               "other"};
const char *const FAILURE_TITLES[FAIL_KINDS] = {"Trap", "Exit status", "Time limit", "Memory limit", "Output limit",
                                                "Other"};

constexpr apr_uint32_t STATS_MODULES = 512;
constexpr apr_size_t STATS_PATH_MAX = 512;

// A row goes from SLOT_FREE through SLOT_CLAIMED to SLOT_USED and is never given back, which the
// search in module_row relies on. SLOT_FREE has to be 0, because create_stats only fills the
// memory with zeros.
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
    // Declared with one element; the further rows lie behind the struct in the same mapping, as
    // many as processes says.
    process_stats process[1];
};

stats_area *stats = NULL;
process_stats *own_stats = NULL; /* this child's row */

const char *const STATS_KEY = "tessaro-stats";

// Relaxed order is enough, as no other data is read on the strength of a counter's value.
void add(apr_uint64_t *counter, apr_uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

apr_uint64_t load(const apr_uint64_t *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// Keeps the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
// counter holds n or more: with 40 stored and n = 70, a 90 written meanwhile by another process
// stays.
void raise_to(apr_uint64_t *counter, apr_uint64_t n)
{
    apr_uint64_t seen = load(counter);
    while (seen < n && !__atomic_compare_exchange_n(counter, &seen, n, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Hashes at most the first 511 bytes, the part a row can store. Longer paths that differ only
// after that get the same hash and, by same_path, share one row.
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
        // Linear probing that wraps at the table's end: a hash ending at row 511 goes on with row
        // 0. Since rows are never freed, a free one proves that the path has no row further on,
        // and it can be claimed here.
        module_stats &row = stats->modules[(hash + i) % STATS_MODULES];
        apr_uint32_t state = __atomic_load_n(&row.state, __ATOMIC_ACQUIRE);
        if (state == SLOT_FREE) {
            apr_uint32_t expected = SLOT_FREE;
            if (__atomic_compare_exchange_n(&row.state, &expected, SLOT_CLAIMED, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_ACQUIRE)) {
                row.hash = hash;
                apr_cpystrn(row.path, path, STATS_PATH_MAX);
                // The release store pairs with the acquire loads of state: whoever sees SLOT_USED
                // also sees the hash and the path written before it.
                __atomic_store_n(&row.state, SLOT_USED, __ATOMIC_RELEASE);
                return &row;
            }
            // Another thread or process won the row, perhaps for this same path, so it is waited
            // for and compared like a used one; skipping it could give one file two rows.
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

/* The section's record keeps its row's number for all its merged copies;
 * the number is only a cache. */
module_stats *record_row(const context_config *rec)
{
    const char *path = module_path_of(rec);
    if (!path || !stats) return NULL;
    apr_uint32_t *slot_of = rec->stats_slot;
    apr_uint32_t slot = __atomic_load_n(slot_of, __ATOMIC_RELAXED);
    // The number is kept plus one, so that 0 means not looked up yet: row 0 is stored as 1.
    // Threads racing here find the same row and store the same number. A full table is not
    // remembered, and the next run searches again.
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
    // Stored, not added: the row takes over the runtime's current figures, however often this is
    // called.
    __atomic_store_n(&own_stats->cache_hits, hits, __ATOMIC_RELAXED);
    __atomic_store_n(&own_stats->cache_misses, misses, __ATOMIC_RELAXED);
}

bool process_alive(apr_uint64_t pid)
{
    // Signal 0 only tests whether the process exists; EPERM means it does, under another user. The
    // test for 0 comes first because kill(0, 0) would address the caller's own process group and
    // make a free row look alive.
    return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Pool cleanup of a child that ends in order. One that is killed leaves its pid behind, and
// stats_child_init takes such a row over once the process is gone.
apr_status_t release_own_stats(void *)
{
    if (own_stats) __atomic_store_n(&own_stats->pid, 0, __ATOMIC_RELEASE);
    own_stats = NULL;
    return APR_SUCCESS;
}

// A cause without a kind of its own counts as FAIL_OTHER. That would include WASM_RUN_OK, so
// callers test for success first.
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
    // Room for the largest 64-bit value, 18446744073709551615, which has 20 digits. They are
    // filled in from the end, with no terminator; apr_pstrmemdup adds it to the copy.
    char digits[20];
    char *at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    return apr_pstrmemdup(pool, at, static_cast<apr_size_t>(digits + sizeof digits - at));
}

}  // namespace

/* A child takes a free row, or the row of a process that has ended. */
void stats_child_init(apr_pool_t *pchild)
{
    if (!stats) return;
    apr_uint64_t pid = static_cast<apr_uint64_t>(getpid());
    for (apr_uint32_t i = 0; i < stats->processes && !own_stats; ++i) {
        process_stats &row = stats->process[i];
        apr_uint64_t seen = __atomic_load_n(&row.pid, __ATOMIC_ACQUIRE);
        if (seen != 0 && process_alive(seen)) continue;
        // Succeeds only if the row still holds the pid just judged free or dead; when another
        // child was quicker, the loop tries the next row. If none is left, own_stats stays NULL
        // and this child's runs count in the module rows alone.
        if (__atomic_compare_exchange_n(&row.pid, &seen, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            // The former owner's run counts are cleared; its cache figures are overwritten by
            // publish_cache_stats below.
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
    // The process pool outlives the configuration pools that a restart clears, and so do the
    // mapping and the pointer kept under STATS_KEY. Memory found there is used as it is, so its
    // layout has to match the structs above.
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
    // A hard limit of 16 children gives 16 * 2 + 1 = 33 rows. The element already inside
    // stats_area comes on top, as a spare.
    apr_size_t size = sizeof(stats_area) + sizeof(process_stats) * processes;
    apr_shm_t *shm = NULL;
    // Without a file name the memory is anonymous and reaches children only through fork, so it
    // has to exist before they start.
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

/* Counts a run, notes it for the access log (%{tessaro-run-us}n and the
 * others) and logs it at level debug. */
void account_run(request_rec *r, const context_config *rec, const wasm_run_report &report)
{
    // Whole microseconds, rounded down: 1999 ns count as 1.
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
    // A dash tells a run that never reported an exit status from one that exited with 0.
    const char *exit_status = report.exited ? apr_itoa(r->pool, report.exit_status) : "-";
    // apr_table_addn keeps the pointers it is given, so the values must be literals or live in the
    // request's pool. A second call for the same request would add second entries, not replace
    // these.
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
        // A claimed row may have its path half written, so only used ones are shown.
        if (__atomic_load_n(&row.state, __ATOMIC_ACQUIRE) != SLOT_USED) continue;
        apr_uint64_t failed = 0, failures[FAIL_KINDS];
        // Each counter is read once into failures, so the total printed agrees with the kinds
        // printed beside it even while runs are being added.
        for (int k = 0; k < FAIL_KINDS; ++k) failed += failures[k] = load(&row.failures[k]);
        if (text) {
            ap_rprintf(r, "TessaroModule: runs=%" APR_UINT64_T_FMT " failures=%" APR_UINT64_T_FMT, load(&row.runs),
                       failed);
            for (int k = 0; k < FAIL_KINDS; ++k) {
                ap_rprintf(r, " %s=%" APR_UINT64_T_FMT, FAILURE_NAMES[k], failures[k]);
            }
            // The path comes last, so that spaces in it cannot be mistaken for the start of
            // another field; escaping keeps a line break in it from splitting the row.
            ap_rprintf(r, " run_us=%" APR_UINT64_T_FMT " longest_us=%" APR_UINT64_T_FMT " bytes_in=%" APR_UINT64_T_FMT
                       " bytes_out=%" APR_UINT64_T_FMT " path=%s\n",
                       load(&row.run_us), load(&row.longest_us), load(&row.bytes_in), load(&row.bytes_out),
                       ap_escape_logitem(r->pool, row.path));
            continue;
        }
        ap_rprintf(r, "<tr><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td>",
                   ap_escape_html(r->pool, row.path), load(&row.runs), failed);
        for (apr_uint64_t n : failures) ap_rprintf(r, "<td>%" APR_UINT64_T_FMT "</td>", n);
        // Microseconds shown as milliseconds with three decimals: 1234 becomes 1.234.
        ap_rprintf(r, "<td>%.3f</td><td>%.3f</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td></tr>\n",
                   static_cast<double>(load(&row.run_us)) / 1000, static_cast<double>(load(&row.longest_us)) / 1000,
                   load(&row.bytes_in), load(&row.bytes_out));
    }
    if (!text) {
        ap_rputs("</table>\n<table border=\"1\"><tr><th>PID</th><th>Runs</th><th>On-demand engine runs</th>"
                 "<th>Compile cache hits</th><th>Compile cache misses</th></tr>\n", r);
    }
    // Refreshes the row of the child serving this page; the others show their cache figures as of
    // their own last update.
    publish_cache_stats();
    for (apr_uint32_t i = 0; i < stats->processes; ++i) {
        const process_stats &row = stats->process[i];
        apr_uint64_t pid = __atomic_load_n(&row.pid, __ATOMIC_ACQUIRE);
        // Rows of ended processes are left out, while their runs remain in the module totals
        // above.
        if (!process_alive(pid)) continue;
        // Both formats take the same five 64-bit arguments in the same order; a new column has to
        // go into both, and into the heading.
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

}  // namespace tessaro
