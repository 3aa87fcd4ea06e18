/*
 * The module's directives: their handlers and the command table.
 */
#ifndef TESSARO_DIRECTIVES_H
#define TESSARO_DIRECTIVES_H

#include "module.h"

namespace tessaro {

extern const command_rec wasm_directives[];

}  // namespace tessaro

#endif
