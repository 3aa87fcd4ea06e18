#!/usr/bin/env bash
# Profiles one row (1: static, 2: plain, 3: CGI, 2b and 3b: without the
# file walk) of scripts/bench.sh.
#   bench/http/profile.sh BUILD_DIR ROW callgrind [REQUESTS]
#     httpd -X under callgrind, REQUESTS keep-alive requests; prints the
#     inclusive and self cost per request of the busiest functions (engine
#     with on-demand instance allocation: valgrind cannot hold the pool).
#   bench/http/profile.sh BUILD_DIR ROW perf [SECONDS] [CONCURRENCY]
#     the normal server under perf record -e cpu-clock (kernel included).
set -euo pipefail

BUILD=$(cd "${1:?usage: profile.sh BUILD_DIR ROW callgrind|perf [N]}" && pwd)
ROW=${2:?row 2 or 3}
MODE=${3:-callgrind}
SCRATCH=$BUILD/bench/profile-run
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OUT=$BUILD/bench/profile-$ROW-$MODE
case $ROW in
  2) SNIPPET=tessaro_plain.conf.in URL_PATH=/hello ;;
  3) SNIPPET=tessaro_cgi.conf.in URL_PATH=/cgi ;;
  2b) SNIPPET=tessaro_plain_nowalk.conf.in URL_PATH=/hello ;;
  3b) SNIPPET=tessaro_cgi_nowalk.conf.in URL_PATH=/cgi ;;
  1) SNIPPET=static.conf.in URL_PATH=/hello.txt ;;
  *) echo "profile.sh: row must be 1, 2, 3, 2b or 3b" >&2; exit 2 ;;
esac
URL=http://127.0.0.1:$PORT$URL_PATH
[ -e "$TESSARO" ] || [ "$ROW" = 1 ] || { echo "profile.sh: $TESSARO is missing" >&2; exit 1; }

prepare_scratch
"$CORVANE_RUN" "$GUESTS/hello.wasm" > "$SCRATCH/htdocs/hello.txt"
CONF=$(render_conf "$ROW" "$SNIPPET")
rm -rf "$OUT"; mkdir -p "$OUT"
# As root, the profiled server runs as its user from the start: valgrind
# writes its profile after Apache has changed user.
AS_USER=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$RUN_USER:$RUN_GROUP" "$OUT" "$SCRATCH"
  AS_USER=(setpriv --reuid="$RUN_USER" --regid="$RUN_GROUP" --init-groups)
fi

PID=""
stop() { [ -n "$PID" ] && { kill -TERM "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=""; } || true; }
trap stop EXIT
wait_up() {
  local i
  for i in $(seq 600); do
    kill -0 "$PID" 2>/dev/null || { echo "profile.sh: server exited; see $OUT/server.log" >&2; exit 1; }
    curl -s -o /dev/null "$URL" && return 0
    sleep 0.5
  done
  echo "profile.sh: server did not answer" >&2; exit 1
}
# requests N: N requests over one keep-alive connection.
requests() {
  local args=() i
  for i in $(seq "$1"); do args+=(-o /dev/null "$URL"); done
  curl -s "${args[@]}"
}

if [ "$MODE" = callgrind ]; then
  N=${4:-2000}
  # Only connection processing is counted (startup and the module's
  # compilation are not); the cost of the one probe request is spread too.
  # Valgrind cannot map the engine's instance pool (about half a TiB of
  # address space); an address-space limit makes the engine allocate
  # instances on demand instead, so this profile shows that allocator.
  (ulimit -v "${CALLGRIND_AS_LIMIT_KB:-67108864}"; exec "${AS_USER[@]}" valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out" \
     --collect-atstart=no --toggle-collect='ap_run_process_connection' \
     "$APACHE" -f "$CONF" -X) > "$OUT/server.log" 2>&1 &
  PID=$!
  wait_up
  requests "$N"
  stop
  N=$((N + 1))
  dump=$OUT/callgrind.out
  callgrind_annotate --inclusive=yes "$dump" > "$OUT/inclusive.txt" 2>/dev/null
  callgrind_annotate --inclusive=no "$dump" > "$OUT/self.txt" 2>/dev/null
  total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$OUT/inclusive.txt")
  echo "callgrind: $N requests, $(awk -v t="$total" -v n="$N" 'BEGIN { printf "%.0f", t / n }') instructions per request (all threads)"
  echo "inclusive, per request and share of the total:"
  awk -v t="$total" -v n="$N" 'NR > 1 && $1 ~ /^[0-9,]+$/ && $2 ~ /\(/ {
      c = $1; gsub(",", "", c); line = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line)
      if (++k <= 45) printf "%12.0f  %5.1f%%  %s\n", c / n, 100 * c / t, substr(line, 1, 150) }' "$OUT/inclusive.txt"
  echo "self, top 30:"
  awk -v t="$total" -v n="$N" 'NR > 1 && $1 ~ /^[0-9,]+$/ && $2 ~ /\(/ {
      c = $1; gsub(",", "", c); line = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line)
      if (++k <= 30) printf "%12.0f  %5.1f%%  %s\n", c / n, 100 * c / t, substr(line, 1, 150) }' "$OUT/self.txt"
  echo "files: $OUT"
else
  SECS=${4:-5}
  CONC=${5:-1}
  ("$APACHE" -f "$CONF" -DFOREGROUND) > "$OUT/server.log" 2>&1 &
  PID=$!
  wait_up
  wrk -t"$(( CONC < 4 ? CONC : 4 ))" -c"$CONC" -d2s "$URL" > /dev/null
  pids=$(pgrep -d, -P "$PID" || true)
  pids=${pids:+$pids,}$PID
  perf record -q -e cpu-clock -F 999 --call-graph dwarf,32768 -p "$pids" -o "$OUT/perf.data" -- sleep "$SECS" 2> /dev/null &
  perf_pid=$!
  out=$(wrk -t"$(( CONC < 4 ? CONC : 4 ))" -c"$CONC" -d"${SECS}s" "$URL")
  wait "$perf_pid" || true
  stop
  grep -E 'requests in|Requests/sec' <<<"$out"
  reqs=$(awk '/requests in/ { print $1; exit }' <<<"$out")
  perf report -i "$OUT/perf.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | head -n 45 > "$OUT/self.txt" || true
  perf script -i "$OUT/perf.data" -F comm,tid,period,ip,sym,dso 2>/dev/null > "$OUT/perf.script"
  echo "self (dso, symbol), top 25:"; head -n 25 "$OUT/self.txt" | cut -c1-150
  echo "CPU time of one request by step ($reqs requests):"
  python3 "$HTTP_SRC/perf_breakdown.py" "$OUT/perf.script" "$reqs"
  echo "files: $OUT"
fi
