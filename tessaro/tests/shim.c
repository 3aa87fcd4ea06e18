/*
 * Preloaded into the test server: passes the execution-context calls of
 * libcorvane through and notes each on standard error (the error log), so the
 * tests can see which contexts were created, run and deallocated. With
 * TESSARO_SHIM_FAULT=bad-id set, contexts get an id the library does not
 * know, and WasmEnv goes to a configuration that does not exist. With
 * collide, every creation fails as one whose new id met a live context's;
 * with collide-once, every other one does.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <corvane.h>

static void *real(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (!fn) {
        void *lib = dlopen(CORVANE_SONAME, RTLD_NOW | RTLD_NOLOAD);
        if (lib) fn = dlsym(lib, name);
    }
    if (!fn) {
        fprintf(stderr, "shim: no %s\n", name);
        abort();
    }
    return fn;
}

static int fault(const char *name)
{
    const char *f = getenv("TESSARO_SHIM_FAULT");
    return f && strcmp(f, name) == 0;
}

static void note(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > (int)sizeof line - 2) n = sizeof line - 2;
    line[n++] = '\n';
    ssize_t w = write(2, line, (size_t)n);
    (void)w;
}

int wasm_config_env_add(const char *config_id, const char *name, const char *value)
{
    int (*fn)(const char *, const char *, const char *) = real(__func__);
    return fn(fault("bad-id") ? "shim-missing" : config_id, name, value);
}

/* The library's message for a creation whose id is taken. */
static const char *collision(const char *config_id, const char *id)
{
    static const char fmt[] = "ERROR! C-API: Can't build new Wasm execution context from Wasm config: '%s'! "
                              "\"Wasm execution context '%s' already exist!\"";
    size_t n = sizeof fmt + strlen(config_id) + strlen(id);
    char *line = malloc(n);
    if (!line) abort();
    snprintf(line, n, fmt, config_id, id);
    return line;
}

const char *wasm_executionctx_create_from_config(const char *config_id)
{
    static unsigned long creations;
    const char *(*fn)(const char *) = real(__func__);
    const char *id = fn(config_id);
    unsigned long n = __atomic_fetch_add(&creations, 1, __ATOMIC_RELAXED);
    if ((fault("collide") || (fault("collide-once") && n % 2 == 0)) && strlen(id) == 8) {
        int (*dealloc)(const char *) = real("wasm_executionctx_deallocate");
        const char *line = collision(config_id, id);
        dealloc(id);
        void (*give_back)(const void *) = real("wasm_return_const_char_ownership");
        give_back(id);
        id = line;
    }
    if (fault("bad-id") && strlen(id) == 8) {
        int (*dealloc)(const char *) = real("wasm_executionctx_deallocate");
        dealloc(id);
        memcpy((char *)id, "NOSUCHID", 8);
    }
    note("shim: create %s %s", config_id, id);
    return id;
}

int wasm_executionctx_stdin_set(const char *id, const char *bytes, uint64_t count)
{
    int (*fn)(const char *, const char *, uint64_t) = real(__func__);
    int rc = fn(id, bytes, count);
    note("shim: stdin %s %llu %d", id, (unsigned long long)count, rc);
    return rc;
}

int wasm_executionctx_run(const char *id, const char **output, uint32_t *output_len)
{
    int (*fn)(const char *, const char **, uint32_t *) = real(__func__);
    int rc = fn(id, output, output_len);
    note("shim: run %s %d", id, rc);
    return rc;
}

int wasm_executionctx_deallocate(const char *id)
{
    int (*fn)(const char *) = real(__func__);
    int rc = fn(id);
    note("shim: deallocate %s %d", id, rc);
    return rc;
}
