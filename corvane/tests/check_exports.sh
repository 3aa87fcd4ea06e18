#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the exported C functions.
set -euo pipefail
lib=$1 map=$2
want=$(sed -n 's/^ *\([a-z_]*\);$/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ (< wanted, > present):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "$(echo "$have" | wc -l) symbols, as wanted"
