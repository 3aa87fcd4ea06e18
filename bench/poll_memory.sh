#!/usr/bin/env bash
# Peak memory (VmHWM) of corvane-run for a guest that calls poll_oneoff with N
# due clocks, beside the same guest touching the same memory without the call:
#   bench/poll_memory.sh BUILD_DIR [N...]
set -euo pipefail
build=${1:?usage: poll_memory.sh BUILD_DIR [N...]}
shift
[ $# -gt 0 ] || set -- 16384 12000000
run=$build/corvane/corvane-run
guest=$build/bench/guests/poll_many.wasm
[ -x "$run" ] && [ -f "$guest" ] || { echo "poll_memory: build $build first" >&2; exit 1; }
peak_mib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'; }
printf '%-12s %16s %16s\n' subscriptions "with call MiB" "without MiB"
for n in "$@"; do
  printf '%-12s %16s %16s\n' "$n" "$(peak_mib "$run" "$guest" "$n")" "$(peak_mib "$run" "$guest" "$n" skip)"
done
