#!/usr/bin/env bash
# mod_tessaro.so defines only its module record in its dynamic symbol table,
# and no unique symbol (as inline statics of the C++ library make): one of
# those keeps the module loaded, so that a restart would go on with the old
# code.
set -euo pipefail
module=$1
defined=$(nm -D --defined-only "$module" | awk '{print $3}')
if [ "$defined" != "tessaro_module" ]; then
  echo "mod_tessaro.so defines more than tessaro_module:"
  echo "$defined"
  exit 1
fi
unique=$(nm "$module" | awk '$2 == "u" {print $3}')
if [ -n "$unique" ]; then
  echo "mod_tessaro.so has unique symbols, which keep it from being unloaded:"
  echo "$unique"
  exit 1
fi
echo "mod_tessaro.so defines tessaro_module only"
