/*
 * What an .htaccess file may name, applied at the first request that uses
 * it.
 */
#ifndef TESSARO_HTACCESS_POLICY_H
#define TESSARO_HTACCESS_POLICY_H

#include "dir_config.h"

namespace tessaro {

int apply_htaccess(request_rec *r, const context_config *rec);

}  // namespace tessaro

#endif
