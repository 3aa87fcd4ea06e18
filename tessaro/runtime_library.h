/*
 * Whether the runtime library that serves is the one this module was built
 * for, as it is on disk now.
 */
#ifndef TESSARO_RUNTIME_LIBRARY_H
#define TESSARO_RUNTIME_LIBRARY_H

#include "module.h"

namespace tessaro {

void check_runtime_library(server_rec *s);

}  // namespace tessaro

#endif
