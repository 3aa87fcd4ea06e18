#!/usr/bin/env bash
# Shows that each fuzz target can fail: plants one known fault per target in
# a copy of the sources, builds the target against the copy and runs it from
# its seeds until it reports a finding (or gives up after LIMIT seconds, 300
# by default). Prints the time each took; exits 1 when a fault went unseen.
# Not part of CI: it takes minutes.
# Usage: scripts/fuzz_selftest.sh [LIMIT]
set -euo pipefail
LIMIT=${1:-300}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build-fuzz-selftest
UNITS=$BUILD/units

# target @ file @ sed expression @ the fault
faults=(
  "wasi_paths_fuzz@corvane/src/base/open_beneath.cpp@s/how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;/how.resolve = RESOLVE_NO_MAGICLINKS;/@the beneath-resolution flag removed from openat2"
  "wasi_paths_fuzz@corvane/src/wasi/calls.cpp@s/if (lookupfl \& lookupflags::symlink_follow) {/\0 if (::linkat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str(), AT_SYMLINK_FOLLOW) == 0) return Errno::success;/@path_link follows the source's symlink by the host's rules"
  "mapped_path_fuzz@corvane/src/registry/path_rules.cpp@s/host.size() >= best_len/host.size() > best_len/@a tie between mappings goes to the earlier one"
  "cgi_head_fuzz@tessaro/cgi_head.h@s/++line_length_ > max_line_/++line_length_ > max_line_ + 1/@a line one byte over the limit passes"
)

as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi

missed=()
for row in "${faults[@]}"; do
  IFS='@' read -r target file expr what <<< "$row"
  rm -rf "$UNITS"
  mkdir -p "$UNITS/corvane"
  cp -r "$SRC/corvane/src" "$UNITS/corvane/src"
  cp -r "$SRC/tessaro" "$UNITS/tessaro"
  sed -i "$expr" "$UNITS/$file"
  if cmp -s "$SRC/$file" "$UNITS/$file"; then
    echo "selftest: the fault for $target no longer applies to $file; update this script"
    exit 2
  fi
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCORVANE_FUZZ_UNITS="$UNITS" > /dev/null
  cmake --build "$BUILD" --target "$target" > "$BUILD/build.log" 2>&1 || { cat "$BUILD/build.log"; exit 2; }
  work=$BUILD/work/$target
  rm -rf "$work"
  mkdir -p "$work"
  [ ${#as_user[@]} -eq 0 ] || chown nobody:nogroup "$work"
  echo "selftest: $target with the fault: $what"
  start=$(date +%s)
  set +e
  "${as_user[@]}" "$BUILD/fuzz/$target" -max_total_time="$LIMIT" -timeout=10 -max_len=2048 \
    -artifact_prefix="$work/" "$work" "$SRC/fuzz/corpus/$target" > "$BUILD/$target.log" 2>&1
  status=$?
  set -e
  took=$(( $(date +%s) - start ))
  if [ $status -ne 0 ] && grep -qE 'ESCAPE|FINDING' "$BUILD/$target.log"; then
    echo "  caught in $took s: $(grep -m1 -E 'ESCAPE|FINDING' "$BUILD/$target.log")"
  else
    echo "  NOT caught in $took s (status $status); log in $BUILD/$target.log"
    missed+=("$target")
  fi
done
[ ${#missed[@]} -eq 0 ] || { echo "selftest: faults not caught by ${missed[*]}"; exit 1; }
echo "selftest: every planted fault was caught"
