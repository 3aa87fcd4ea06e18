#!/usr/bin/env bash
# CPU time and minor page faults of the one worker process per request for a
# 1, 16 and 64 MiB plain output (tessaro's big_output guest beside mod_lua
# writing the same bytes in the same 64 KiB pieces) and a 16 and 64 MiB POST
# echoed (the streaming CGI guest beside mod_lua reading it whole), the rows
# taking turns.
# Prints one line per row: "ROW|LABEL|CPU_MS|FAULTS", the median CPU time of a
# request and its mean count of minor page faults.
# Usage: bench/http/big_output.sh BUILD_DIR [REQUESTS]
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/http/big_output.sh BUILD_DIR [REQUESTS]}" && pwd)
N=${2:-10}
SCRATCH=$BUILD/bench/big-output-run
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
for f in "$TESSARO" "$GUESTS/big_output.wasm" "$MODDIR/mod_lua.so"; do
  [ -e "$f" ] || { echo "big_output: $f is missing" >&2; exit 1; }
done
prepare_scratch
conf=$(render_conf O big_output.conf.in)
"$APACHE" -f "$conf" -DFOREGROUND > "$SCRATCH/logs/stdout-O.log" 2>&1 &
SERVER_PID=$!
trap 'kill -TERM $SERVER_PID 2>/dev/null; wait $SERVER_PID 2>/dev/null || true' EXIT
base=http://127.0.0.1:$PORT
for i in $(seq 100); do curl -s -o /dev/null "$base/output-1m" && break; sleep 0.1; done
pid=$(ps -o pid= --ppid "$SERVER_PID" | awk 'NR == 1 { print $1 }')
# CPU time in ns of the worker's threads (schedstat) and its minor faults.
usage() {
  local ns
  ns=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }')
  echo "$ns $(awk '{ sub(/^.*\) /, ""); print $8 }' "/proc/$pid/stat")"
}

declare -A CPU FAULTS
ROWS=(
  'O1|tessaro plain, 1 MiB output|/output-1m|1048576'
  'O2|mod_lua, 1 MiB output|/lua-output?1048576|1048576'
  'O3|tessaro plain, 16 MiB output|/output-16m|16777216'
  'O4|mod_lua, 16 MiB output|/lua-output?16777216|16777216'
  'O5|tessaro plain, 64 MiB output|/output-64m|67108864'
  'O6|mod_lua, 64 MiB output|/lua-output?67108864|67108864'
  'O7|tessaro CGI, 16 MiB POST echoed|/echo|16777216'
  'O8|mod_lua, 16 MiB POST echoed|/lua-echo|16777216'
  'O9|tessaro CGI, 64 MiB POST echoed|/echo|67108864'
  'O10|mod_lua, 64 MiB POST echoed|/lua-echo|67108864'
)
head -c $((64 << 20)) /dev/zero | tr '\0' e > "$SCRATCH/post-67108864"
head -c $((16 << 20)) "$SCRATCH/post-67108864" > "$SCRATCH/post-16777216"
# fetch ROW_PATH BYTES: curl's arguments for a row (a POST of BYTES for echoes).
fetch() {
  case $1 in
    *echo) echo "--data-binary @$SCRATCH/post-$2 $base$1" ;;
    *) echo "$base$1" ;;
  esac
}
for entry in "${ROWS[@]}"; do
  IFS='|' read -r row _ path bytes <<<"$entry"
  # shellcheck disable=SC2046
  got=$(curl -s -o /dev/null -w '%{size_download}' $(fetch "$path" "$bytes"))
  [ "$got" = "$bytes" ] || { echo "big_output: $path answered $got bytes, not $bytes" >&2; exit 1; }
  CPU[$row]="" FAULTS[$row]=0
done
# One request of each row per round, so that drifts of the machine reach all.
for round in $(seq "$N"); do
  for entry in "${ROWS[@]}"; do
    IFS='|' read -r row _ path bytes <<<"$entry"
    read -r t0 f0 < <(usage)
    # shellcheck disable=SC2046
    curl -s -o /dev/null $(fetch "$path" "$bytes")
    read -r t1 f1 < <(usage)
    CPU[$row]+="$((t1 - t0)) " FAULTS[$row]=$((FAULTS[$row] + f1 - f0))
  done
done
[ "$(ps -o pid= --ppid "$SERVER_PID" | awk 'NR == 1 { print $1 }')" = "$pid" ] ||
  { echo "big_output: the worker changed" >&2; exit 1; }
for entry in "${ROWS[@]}"; do
  IFS='|' read -r row label _ _ <<<"$entry"
  median=$(tr ' ' '\n' <<<"${CPU[$row]}" | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  awk -v r="$row" -v l="$label" -v t="$median" -v f="${FAULTS[$row]}" -v n="$N" \
    'BEGIN { printf "%s|%s|%.2f|%.0f\n", r, l, t / 1e6, f / n }'
done
