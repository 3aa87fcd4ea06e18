#include "file_walk.h"

#include "dir_config.h"

#include "http_request.h"

#include "apr_strings.h"

#include <cstring>

namespace tessaro {

namespace {

/* The end of the script's part of a URL that skips the file walk: where its
 * <Location>'s URL (or pattern's match) ends, at the end of a path
 * component; without one, the whole URL. */
size_t script_part_of(const request_rec *r, const context_config *rec)
{
    const char *uri = r->uri;
    size_t end = strlen(uri);
    const core_dir_config *location = rec->location;
    if (!location || !location->d) return end;
    if (location->r) {
        ap_regmatch_t match;
        if (ap_regexec(location->r, uri, 1, &match, 0) != 0 || match.rm_eo < 0) return end;
        end = static_cast<size_t>(match.rm_eo);
        while (end > 0 && uri[end - 1] == '/') --end;
    }
    else if (location->d_is_fnmatch) {
        return end;
    }
    else {
        end = strlen(location->d);
        while (end > 0 && location->d[end - 1] == '/') --end;
        if (strncmp(uri, location->d, end) != 0) return strlen(uri);
    }
    while (uri[end] && uri[end] != '/') ++end;
    return end;
}

}  // namespace

/* Whether the configuration read last has a WasmFileWalk Off anywhere: else
 * no URL skips the walk, and wasm_map_to_storage has nothing to look up. */
bool file_walk_off_given = false;

/* Requests that a <Location> with WasmModule and WasmFileWalk Off serves are
 * mapped to no file, as mod_proxy maps its URLs: the core's directory and
 * file walks, which stat every component of the path, read .htaccess files
 * and apply <Directory> and <Files> sections, are skipped. The file name is
 * what the section's part of the URL translated to, the rest of the URL is
 * the path info. TRACE is left to the core. */
int wasm_map_to_storage(request_rec *r)
{
    if (!file_walk_off_given || r->method_number == M_TRACE) return DECLINED;
    /* The sections that apply before the walk; the core merges them again
     * (from its cache) onto the server's once this hook returns. */
    ap_conf_vector_t *server_defaults = r->per_dir_config;
    bool walked = ap_location_walk(r) == OK && ap_if_walk(r) == OK;
    auto *rec = static_cast<const context_config *>(ap_get_module_config(r->per_dir_config, &tessaro_module));
    r->per_dir_config = server_defaults;
    if (!walked || !rec || rec->file_walk != file_walk_off || !module_path_of(rec) || !r->filename) return DECLINED;
    const char *rest = r->uri + script_part_of(r, rec);
    size_t rest_len = strlen(rest);
    size_t name_len = strlen(r->filename);
    if (rest_len && rest_len < name_len && strcmp(r->filename + name_len - rest_len, rest) == 0) {
        r->path_info = apr_pstrdup(r->pool, rest);
        r->filename = apr_pstrmemdup(r->pool, r->filename, name_len - rest_len);
    }
    return OK;
}

}  // namespace tessaro
