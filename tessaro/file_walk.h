/*
 * URLs that skip the core's file walk (WasmFileWalk Off).
 */
#ifndef TESSARO_FILE_WALK_H
#define TESSARO_FILE_WALK_H

#include "module.h"

namespace tessaro {

extern bool file_walk_off_given;

int wasm_map_to_storage(request_rec *r);

}  // namespace tessaro

#endif
