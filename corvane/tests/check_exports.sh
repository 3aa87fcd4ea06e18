#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the exported C functions
# (the map is made from the CORVANE_API declarations of corvane.h),
# each under the library's own symbol version (the map's node).
set -euo pipefail
lib=$1 map=$2
want=$(sed -n 's/^ *\([a-z_]*\);$/\1/p' "$map" | sort)
node=$(sed -n 's/^\([A-Za-z0-9_.]*\) {$/\1/p' "$map")
# The version's own definition is an absolute symbol of that name.
symbols=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}')
have=$(echo "$symbols" | sed 's/@.*//' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ (< wanted, > present):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
unversioned=$(echo "$symbols" | grep -v "@@$node\$" || true)
if [ -z "$node" ] || [ -n "$unversioned" ]; then
  echo "symbols not under the version ${node:-(none in the map)}:"
  echo "$unversioned"
  exit 1
fi
echo "$(echo "$have" | wc -l) symbols, as wanted, version $node"
