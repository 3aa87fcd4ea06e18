/*
 * A CGI run's environment: the request's CGI variables.
 */
#ifndef TESSARO_CGI_VARS_H
#define TESSARO_CGI_VARS_H

#include "dir_config.h"

namespace tessaro {

void add_cgi_variables(request_rec *r, const char *executionctx_id);
void map_cgi_filenames(request_rec *r, const context_config *rec);

}  // namespace tessaro

#endif
