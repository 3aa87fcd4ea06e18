#!/usr/bin/env bash
# Time to the first byte of a large output: tessaro in plain mode answering
# 100 MB from a guest that writes from its start, on one worker. Prints
# "T1|LABEL|SECONDS TO FIRST BYTE|SECONDS IN ALL" (medians of 5 requests).
# Usage: bench/http/first_byte.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/http/first_byte.sh BUILD_DIR}" && pwd)
SCRATCH=$BUILD/bench/first-byte-run
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
[ -e "$GUESTS/big_output.wasm" ] || { echo "first_byte: build $BUILD first" >&2; exit 1; }
prepare_scratch
conf=$(render_conf T1 tessaro_memory.conf.in)
"$APACHE" -f "$conf" -DFOREGROUND > "$SCRATCH/logs/stdout-T1.log" 2>&1 &
SERVER_PID=$!
trap 'kill -TERM $SERVER_PID 2>/dev/null; wait $SERVER_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/output-small" && break
  sleep 0.1
done
times=$(for _ in 1 2 3 4 5; do
  curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}\n' "http://127.0.0.1:$PORT/output-100m"
done)
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
first=$(awk '{ print $1 }' <<<"$times" | median)
all=$(awk '{ print $2 }' <<<"$times" | median)
echo "T1|tessaro plain, 100 MB output|$first|$all"
