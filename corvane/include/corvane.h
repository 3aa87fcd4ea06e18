/*
 * corvane: run WebAssembly (WASI) modules from C.
 *
 * Every text argument is a NUL-terminated UTF-8 string (NULL counts as the
 * empty text); environment values are NUL-terminated byte strings passed to
 * the guest as they stand, whatever their encoding, and never written to
 * standard error. Every text or buffer returned belongs to the caller until it is
 * handed back, once, with wasm_return_const_char_ownership(). Status results
 * are 0 on success and -1 on failure; each failure also writes one line to
 * standard error (or hands it to wasm_message_handler_set's handler).
 */
#ifndef CORVANE_H
#define CORVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Modules */
CORVANE_API int tessaro_module_load(const char *path);

/* Wasm configurations */
CORVANE_API int wasm_config_create(const char *config_id);
CORVANE_API int wasm_config_module_set(const char *config_id, const char *module_id);
CORVANE_API int wasm_config_arg_add(const char *config_id, const char *arg);
CORVANE_API int wasm_config_env_add(const char *config_id, const char *name, const char *value);
CORVANE_API int wasm_config_dir_add(const char *config_id, const char *dir);
CORVANE_API int wasm_config_mapdir_add(const char *config_id, const char *map, const char *dir);
/* Guest path for a host path, or NULL when no mapping applies or on failure. */
CORVANE_API const char *wasm_config_get_mapped_path(const char *config_id, const char *path);

/* Execution contexts */
/* Returns the new context's id, or on failure the error message; never NULL. */
CORVANE_API const char *wasm_executionctx_create_from_config(const char *config_id);
CORVANE_API int wasm_executionctx_env_add(const char *executionctx_id, const char *name, const char *value);
CORVANE_API int wasm_executionctx_stdin_set(const char *executionctx_id, const char *bytes, uint64_t count);
CORVANE_API int wasm_executionctx_deallocate(const char *executionctx_id);
/* On success *output holds the bytes and one more NUL byte, *output_len the
 * byte count without it; on failure both are left untouched. */
CORVANE_API int wasm_executionctx_run(const char *executionctx_id, const char **output, uint32_t *output_len);

/* Releases a text or buffer returned by this library; NULL is ignored. */
CORVANE_API void wasm_return_const_char_ownership(const void *ptr);

/*
 * Extensions: bounds of a run. A value of 0 restores the default: no time
 * limit, 4 GiB for each linear memory (32- or 64-bit), 2^32 - 1 bytes of
 * standard output for a run into the context's buffer, no limit for one whose
 * output goes to a handler (wasm_executionctx_stdout_handler_set). An execution context copies its configuration's bounds
 * when it is created.
 */
CORVANE_API int wasm_config_timeout_set(const char *config_id, uint64_t milliseconds);
CORVANE_API int wasm_config_max_memory_set(const char *config_id, uint64_t bytes);
CORVANE_API int wasm_config_max_output_set(const char *config_id, uint64_t bytes);
/* Extension: bounds the descriptors one run may hold open at once, its
 * standard streams and preopened directories included; past it, opening a
 * file answers EMFILE inside the guest. 0 restores the default: half the
 * process's RLIMIT_NOFILE soft limit divided by the threads that may run
 * guests at once (wasm_executionctx_threads_set), at least 16. A bound is
 * never taken above half the process's limit. */
CORVANE_API int wasm_config_max_files_set(const char *config_id, uint64_t count);
/* Extension: the number of threads that may run guests at the same time in
 * this process (for instance a web server's threads per process), which
 * shares out the default above; 0 counts as 1, the default. */
CORVANE_API int wasm_executionctx_threads_set(uint32_t threads);
/* The time limit of one context, for callers whose default is known only
 * when the context is made (a web server's request timeout). */
CORVANE_API int wasm_executionctx_timeout_set(const char *executionctx_id, uint64_t milliseconds);
/* 1 when the calling thread's last wasm_executionctx_run failed because the
 * run reached its time limit, else 0. */
CORVANE_API int wasm_executionctx_last_run_timed_out(void);
/* The memory and output bounds of one context (0: the defaults), for callers
 * that combine bounds from several places per request. */
CORVANE_API int wasm_executionctx_max_memory_set(const char *executionctx_id, uint64_t bytes);
CORVANE_API int wasm_executionctx_max_output_set(const char *executionctx_id, uint64_t bytes);
/* The same for the descriptors one run may hold open (see wasm_config_max_files_set). */
CORVANE_API int wasm_executionctx_max_files_set(const char *executionctx_id, uint64_t count);

/* Extension: loads a module like tessaro_module_load(), with the address
 * space of each of its instances' linear memories reserved for max_memory
 * bytes (rounded up to 64 KiB pages; 0 or 4 GiB and more: 4 GiB, the
 * default). A run's memory never grows past its module's reservation, so
 * max_memory is the largest bound its runs have. A module loaded before
 * with a smaller reservation is loaded again (compiled, or read from the
 * module cache); a reservation never shrinks. */
CORVANE_API int wasm_module_load_bounded(const char *path, uint64_t max_memory);

/* Extension: removes a configuration (contexts made from it are not
 * affected), for callers that make one per request. */
CORVANE_API int wasm_config_remove(const char *config_id);

/* Extension: bounds the configuration's preopened directories: once it has
 * one such absolute directory, every WasmDir or mapped directory must lie in
 * one of them or beneath, and is opened from it without leaving it (through
 * "..", a symbolic link or /proc), else the run fails. */
CORVANE_API int wasm_config_preopen_root_add(const char *config_id, const char *dir);

/* Extension: keeps compiled modules in this directory (made, mode 0755, when missing), so
 * that each module file is compiled once; NULL or "" keeps nothing (the
 * default). Entries are authenticated with the directory's key (DIR/key, mode
 * 0600, made by its owner), which is read here: a process that drops its
 * privileges afterwards keeps it. A directory writable by group or others,
 * owned by another user than this process's or root, a symbolic link, or
 * whose key can't be read is not used (one warning line on standard error).
 * A process that can't write the directory reads its entries and keeps its
 * own in DIR/user-UID (UID: its effective user id) when that directory exists
 * and belongs to it. No run may preopen a directory that is, holds or lies in
 * this directory (or /proc). Applies to the modules loaded afterwards. */
CORVANE_API int wasm_module_cache_dir_set(const char *dir);

/* Extension: how many module loads of this process found their compiled
 * code in the module cache (hits) and how many compiled it (misses, also
 * without a cache); either pointer may be NULL. */
CORVANE_API void wasm_module_cache_stats_get(uint64_t *hits, uint64_t *misses);

/* Extension: the message of the calling thread's latest failed call (its line
 * on standard error without "ERROR! C-API: " and the newline), for callers
 * that log the cause of a failure themselves; NULL when no call has failed on
 * this thread. It never holds an environment value. */
CORVANE_API const char *wasm_last_error_get(void);

/* Extension: receives what a run writes to its standard error, in the
 * pieces the guest writes: called on the thread running
 * wasm_executionctx_run(), before it returns (whether the run succeeds or
 * not), with `data` as given here. The handler must not call this library.
 * NULL restores the default, the process's own standard error. */
/* Extension: 1 when the calling thread's latest failed call repeated a
 * failure already reported, and so wrote no line: a module file that failed
 * to load and has not changed since (device, inode, size and times) is not
 * read again, and its load fails at once with the same message; so does
 * setting that module for a configuration. Else 0. */
CORVANE_API int wasm_last_error_repeated(void);

typedef void (*wasm_stderr_handler_t)(void *data, const char *bytes, size_t count);
CORVANE_API int wasm_executionctx_stderr_handler_set(const char *executionctx_id, wasm_stderr_handler_t handler,
                                                     void *data);

/* Extension: where the library's own lines go (the failure line of each
 * failed call, the line of a text argument that is not UTF-8, a warning such
 * as the module cache's): handler(data, level, line, length) is called on the
 * thread that made the call, before the call returns, with the line without
 * its newline (length bytes followed by a NUL byte). level is
 * WASM_MESSAGE_WARNING for a warning, WASM_MESSAGE_ERROR for any other line.
 * The handler must not call this library. NULL restores the default, the
 * process's standard error. Reports of conditions that end the process go to
 * standard error whatever is set. */
#define WASM_MESSAGE_ERROR 0
#define WASM_MESSAGE_WARNING 1
typedef void (*wasm_message_handler_t)(void *data, int level, const char *line, size_t length);
CORVANE_API void wasm_message_handler_set(wasm_message_handler_t handler, void *data);

/* Extension: what the calling thread's last wasm_executionctx_run did, for
 * callers that count and log runs. */
enum wasm_run_cause {
    WASM_RUN_OK = 0,           /* _start returned, or proc_exit(0) */
    WASM_RUN_TRAP = 1,         /* a trap ended the run */
    WASM_RUN_EXIT_STATUS = 2,  /* proc_exit with a status other than 0 */
    WASM_RUN_TIME_LIMIT = 3,   /* stopped at its time limit */
    WASM_RUN_MEMORY_LIMIT = 4, /* failed with its memory at seven eighths of its limit or
                                  more (a refused grow is not reported by the engine), or
                                  its initial memory above the limit */
    WASM_RUN_OUTPUT_LIMIT = 5, /* stopped when its standard output passed its limit */
    WASM_RUN_OTHER = 6         /* no such context or module, an instantiation failure */
};
struct wasm_run_report {
    int cause;              /* enum wasm_run_cause */
    int exited;             /* 1: the guest called proc_exit, with exit_status */
    int32_t exit_status;
    int on_demand;          /* 1: ran on the engine that maps its memory per run */
    uint64_t duration_ns;   /* the run, from taking the context to the end of _start */
    uint64_t stdin_bytes;   /* the standard input it was given */
    uint64_t stdout_bytes;  /* what it wrote to standard output, also when it failed */
};
/* Fills *report (zeroed before the first run on this thread); 0, or -1 for a
 * NULL report. */
CORVANE_API int wasm_executionctx_last_run_report_get(struct wasm_run_report *report);
/* Extension: the context's standard output goes to `handler(data, bytes,
 * count)` on the thread running wasm_executionctx_run(), in the pieces the
 * guest writes, instead of into the context's buffer (whose output a run then
 * leaves as it was). The handler returns 0 to go on, non-zero when the
 * receiver went away: the guest's write fails (EPIPE) and the run ends there,
 * failed, with a cause that says so. It is also called with (data, NULL, 0)
 * when the guest is about to wait (poll_oneoff), so that it can send what it
 * holds. The handler must not call this library. NULL restores the buffer. */
typedef int (*wasm_stdout_handler_t)(void *data, const char *bytes, size_t count);
CORVANE_API int wasm_executionctx_stdout_handler_set(const char *executionctx_id, wasm_stdout_handler_t handler,
                                                     void *data);

/* Extension: the guest's reads of standard input are served by
 * `reader(data, buffer, capacity)` on the running thread, one call per read:
 * it returns the number of bytes it put in buffer (at most capacity), 0 at the
 * end of the input, or a negative number on failure (the guest's read fails
 * with EIO). It must not call this library. NULL restores the bytes given with
 * wasm_executionctx_stdin_set. */
typedef int64_t (*wasm_stdin_reader_t)(void *data, char *buffer, size_t capacity);
CORVANE_API int wasm_executionctx_stdin_reader_set(const char *executionctx_id, wasm_stdin_reader_t reader, void *data);

/* Extensions: how a run enters its module. wasm_config_entry_set() names the
 * exported function that runs call instead of `_start`, after the module's
 * `_initialize` when it exports one (a WASI reactor); the function takes no
 * parameters and returns nothing or an i32, the run's exit status (not 0: the
 * run fails, as after proc_exit with that status). NULL or "" restores
 * `_start`. With wasm_config_unknown_imports_trap_set(id, 1), functions that
 * the module imports and the host does not provide trap when called, instead
 * of the module being refused when a run instantiates it; 0 restores the
 * refusal (the default). */
CORVANE_API int wasm_config_entry_set(const char *config_id, const char *function);
CORVANE_API int wasm_config_unknown_imports_trap_set(const char *config_id, int trap);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
