#!/usr/bin/env bash
# Peak memory of tessaro's worker process for one large request: VmHWM of the
# single worker after a warm-up request and after the large one, each row on a
# fresh server. Rows: P1 a 64 MiB POST echoed by a streaming CGI guest, P2 a
# 1 GiB and P3 a 5 GiB output in plain mode, P4 a 1 GiB POST echoed. Prints one
# line per row: "ROW|LABEL|BYTES|GROWTH", GROWTH followed by " (answered N
# bytes)" when the answer was not the whole body.
# Usage: bench/http/memory.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/http/memory.sh BUILD_DIR}" && pwd)
SCRATCH=$BUILD/bench/memory-run
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
POST_BYTES=$((64 << 20))
OUTPUT_BYTES=$((1 << 30))
UPLOAD_BYTES=$((1 << 30))

for f in "$TESSARO" "$GUESTS/stream_echo.wasm" "$GUESTS/big_output.wasm"; do
  [ -e "$f" ] || { echo "memory: $f is missing (build $BUILD first)" >&2; exit 1; }
done
prepare_scratch
head -c "$POST_BYTES" /dev/urandom > "$SCRATCH/post.bin"

SERVER_PID=""
stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}
trap stop_server EXIT

start_server() {
  local conf
  conf=$(render_conf "P$1" tessaro_memory.conf.in)
  "$APACHE" -f "$conf" -DFOREGROUND > "$SCRATCH/logs/stdout-P$1.log" 2>&1 &
  SERVER_PID=$!
  local i
  for i in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/output-small" && return 0
    sleep 0.1
  done
  echo "memory: the server did not start" >&2
  return 1
}

worker_pid() { ps -o pid= --ppid "$SERVER_PID" | awk 'NR == 1 { print $1 }'; }
hwm_bytes() { awk '/^VmHWM:/ { printf "%.0f\n", $2 * 1024 }' "/proc/$1/status"; }

# measure ROW LABEL BYTES WARMUP_CURL_ARGS -- CURL_ARGS: growth of VmHWM in bytes.
measure() {
  local row=$1 label=$2 bytes=$3 before after pid
  shift 3
  start_server "$row"
  local warm=() big=() in_big=0 a
  for a in "$@"; do
    if [ "$a" = -- ]; then in_big=1; elif [ $in_big = 1 ]; then big+=("$a"); else warm+=("$a"); fi
  done
  curl -s -o /dev/null "${warm[@]}"
  pid=$(worker_pid)
  before=$(hwm_bytes "$pid")
  local got
  got=$(curl -s -o "${KEEP_ANSWER:-/dev/null}" -w '%{size_download}' "${big[@]}" || true)
  after=$(hwm_bytes "$pid")
  [ "$(worker_pid)" = "$pid" ] || { echo "memory: the worker changed during row $row" >&2; exit 1; }
  stop_server
  local short=""
  [ "$got" = "$bytes" ] || short=" (answered $got bytes)"
  echo "$row|$label|$bytes|$((after - before))$short"
}

base=http://127.0.0.1:$PORT
head -c 65536 "$SCRATCH/post.bin" > "$SCRATCH/warm.bin"
KEEP_ANSWER=$SCRATCH/answer-P1 measure P1 "tessaro CGI, 64 MiB POST echoed" "$POST_BYTES" \
  --data-binary @"$SCRATCH/warm.bin" "$base/echo" -- --data-binary @"$SCRATCH/post.bin" "$base/echo"
cmp -s "$SCRATCH/post.bin" "$SCRATCH/answer-P1" || { echo "memory: P1 answered another body" >&2; exit 1; }
rm -f "$SCRATCH/answer-P1"
measure P2 "tessaro plain, 1 GiB output" "$OUTPUT_BYTES" \
  "$base/output-small" -- "$base/output"
measure P3 "tessaro plain, 5 GiB output" $((5 << 30)) \
  "$base/output-small" -- "$base/output-5g"
rm -f "$SCRATCH/post.bin"
# The upload is sent from a file with its length and read back as it is sent.
head -c "$UPLOAD_BYTES" /dev/zero | tr '\0' u > "$SCRATCH/upload.bin"
measure P4 "tessaro CGI, 1 GiB POST echoed" "$UPLOAD_BYTES" \
  --data-binary @"$SCRATCH/warm.bin" "$base/echo" -- -X POST -T "$SCRATCH/upload.bin" "$base/echo"
rm -f "$SCRATCH/upload.bin" "$SCRATCH"/answer-*
