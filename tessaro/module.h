/*
 * What every unit of the module includes first: Apache's headers as the
 * units use them, and the module record, under which they log.
 */
#ifndef TESSARO_MODULE_H
#define TESSARO_MODULE_H

#include "httpd.h"
/* C++ has the variadic macros with which Apache's log calls test the level
 * before they format anything; ap_config.h only looks for a C99 compiler. */
#ifndef AP_HAVE_C99
#define AP_HAVE_C99
#endif
#include "http_config.h"
#include "http_log.h"

/* Built with hidden visibility: the record is the one symbol the module
 * exports. */
extern "C" {
extern module AP_MODULE_DECLARE_DATA tessaro_module __attribute__((visibility("default")));
}
APLOG_USE_MODULE(tessaro);

#endif
