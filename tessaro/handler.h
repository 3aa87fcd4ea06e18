/*
 * The content handler: one run of the module per request.
 */
#ifndef TESSARO_HANDLER_H
#define TESSARO_HANDLER_H

#include "module.h"

namespace tessaro {

int content_handler(request_rec *r);

}  // namespace tessaro

#endif
