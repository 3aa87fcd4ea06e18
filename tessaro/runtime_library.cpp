#include "runtime_library.h"

#include <corvane.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

namespace tessaro {

namespace {

/* The inode of the file the object at base was mapped from, or 0. */
ino_t mapped_inode(const void *base)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps) return 0;
    uintptr_t want = reinterpret_cast<uintptr_t>(base);
    ino_t inode = 0;
    char line[4096 + 128];
    while (fgets(line, sizeof line, maps)) {
        uintptr_t start;
        unsigned long long ino;
        if (sscanf(line, "%" SCNxPTR "-%*x %*s %*x %*s %llu", &start, &ino) == 2 && start == want) {
            inode = static_cast<ino_t>(ino);
            break;
        }
    }
    fclose(maps);
    return inode;
}

}  // namespace

/*
 * The runtime library is never unloaded, so a restart loads a new one only
 * under a new file name (each version has its own). When the library this
 * module was built for was replaced on disk under the same name, or calls
 * go to another version's still loaded from an earlier start, the old code
 * keeps serving until Apache is stopped and started: says so, once.
 */
void check_runtime_library(server_rec *s)
{
    Dl_info bound;
    if (!dladdr(reinterpret_cast<void *>(&wasm_config_create), &bound) || !bound.dli_fname) return;
    const char *name = strrchr(bound.dli_fname, '/');
    name = name ? name + 1 : bound.dli_fname;
    const char *loaded = NULL;
    if (strncmp(name, "libcorvane.so", strlen("libcorvane.so")) == 0 && strcmp(name, TESSARO_RUNTIME_LIBRARY) != 0) {
        loaded = bound.dli_fname;
    }
    else {
        /* A preloaded library may stand in front of it (as in tests). */
        void *own = dlopen(TESSARO_RUNTIME_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
        Dl_info info;
        void *fn = own ? dlsym(own, "wasm_config_create") : NULL;
        if (fn && dladdr(fn, &info) && info.dli_fname) {
            struct stat st;
            ino_t inode = mapped_inode(info.dli_fbase);
            if (inode && (stat(info.dli_fname, &st) != 0 || st.st_ino != inode)) loaded = info.dli_fname;
        }
        if (own) dlclose(own);
    }
    if (loaded) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     "wasm_post_config() - WARNING! mod_tessaro " TESSARO_VERSION " runs with the runtime library "
                     "%s as it was loaded at an earlier start, not with " TESSARO_RUNTIME_LIBRARY
                     " as it is on disk now: stop Apache and start it again (apachectl stop; apachectl start) "
                     "to serve with the installed one",
                     loaded);
    }
}

}  // namespace tessaro
