#!/usr/bin/env bash
# Benchmarks of a Release build, printed as one table:
#   HTTP rows: Apache on 127.0.0.1 (static file, tessaro plain and CGI, mod_cgid
#   with a native program and with corvane-run, tessaro echoing 1 MiB, and the
#   in-process peers mod_lua and PHP-FPM), driven by wrk from this machine; a
#   compute-bound job native and as Wasm; the runtime library's per-run
#   microbenchmark beside the engine's own floor; with BENCH_PROFILE=1,
#   callgrind instructions per request of rows 1 to 3.
# Usage: scripts/bench.sh BUILD_DIR
# Knobs: BENCH_WARMUP, BENCH_DURATION (seconds), BENCH_REPEATS (rounds over the
#        rows; the median run is reported), BENCH_CONCURRENCY ("1 32"),
#        BENCH_PORT, BENCH_COMPUTE_RUNS, BENCH_ROWS (e.g. "1 2 3"),
#        BENCH_PROFILE (1: callgrind rows), BENCH_PROFILE_REQUESTS.
set -euo pipefail

BUILD=$(cd "${1:?usage: scripts/bench.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCRATCH=$BUILD/bench/http-run
# shellcheck source=../bench/http/common.sh
source "$ROOT/bench/http/common.sh"
WARMUP=${BENCH_WARMUP:-2}
DURATION=${BENCH_DURATION:-4}
REPEATS=${BENCH_REPEATS:-3}
CORES=$(nproc)
if [ -z "${BENCH_CONCURRENCY:-}" ]; then
  BENCH_CONCURRENCY="1 32"
  [ "$CORES" -ge 48 ] && BENCH_CONCURRENCY="1 32 $((CORES * 2))"
fi
# PHP-FPM gets one worker per connection of the highest level.
for c in $BENCH_CONCURRENCY; do [ "$c" -gt "$PHP_CHILDREN" ] && PHP_CHILDREN=$c; done
COMPUTE_RUNS=${BENCH_COMPUTE_RUNS:-5}
ROWS=${BENCH_ROWS:-1 2 3 2a 3a 2b 3b 4 5 6 7 8 P}
PROFILE=${BENCH_PROFILE:-0}
POST_BYTES=1048576
HELLO_BODY=$'Hello, world!\n'

die() { echo "bench: $*" >&2; exit 1; }
log() { echo "bench: $*" >&2; }

# The peers' packages (and valgrind for profiles) belong to the benchmark
# alone, not to the build or the tests.
"$ROOT/bench/http/install-peers.sh" "$([ "$PROFILE" = 1 ] && echo profile)" ||
  log "could not install the peer rows' packages; their rows will be skipped"
command -v wrk >/dev/null || die "wrk is not installed"
command -v curl >/dev/null || die "curl is not installed"
[ -x "$APACHE" ] || die "$APACHE not found"
for f in "$CORVANE_RUN" "$GUESTS/hello.wasm" "$GUESTS/cgi_hello.wasm" "$GUESTS/cgi_echo.wasm" \
         "$GUESTS/sha256.wasm" "$NATIVE/cgi_hello" "$NATIVE/sha256" "$BUILD/bench/corvane_cgi_launcher"; do
  [ -e "$f" ] || die "$f is missing (build $BUILD first)"
done

prepare_scratch
# The static file holds exactly what the plain guest writes.
"$CORVANE_RUN" "$GUESTS/hello.wasm" > "$SCRATCH/htdocs/hello.txt"
[ "$(cat "$SCRATCH/htdocs/hello.txt"; echo x)" = "${HELLO_BODY}x" ] || die "hello.wasm printed something unexpected"
head -c "$POST_BYTES" /dev/urandom > "$SCRATCH/post.bin"

# --- server CPU accounting: a cpuacct cgroup (v1 or v2), else /proc sums ---
# The client (wrk) gets a cgroup of its own, so that the load of other
# processes on the machine during a run can be told apart.
CG="" CG_KIND="" CG_CLIENT=""
setup_cgroup() {
  local name=corvane-bench-$$
  if [ -w /sys/fs/cgroup/cpuacct ] && mkdir "/sys/fs/cgroup/cpuacct/$name" 2>/dev/null; then
    CG=/sys/fs/cgroup/cpuacct/$name CG_KIND=v1
  elif [ -f /sys/fs/cgroup/cgroup.controllers ] && mkdir "/sys/fs/cgroup/$name" 2>/dev/null; then
    CG=/sys/fs/cgroup/$name CG_KIND=v2
  fi
  if [ -n "$CG" ] && mkdir "$CG-client" 2>/dev/null; then CG_CLIENT=$CG-client; fi
}
cgroup_ns() {
  case $CG_KIND in
    v1) cat "$1/cpuacct.usage" ;;
    v2) awk '$1 == "usage_usec" { printf "%.0f\n", $2 * 1000 }' "$1/cpu.stat" ;;
  esac
}
# Busy and stolen CPU time of the whole machine in ns (from /proc/stat).
machine_busy_ns() {
  awk -v t="$CLK_TCK" '$1 == "cpu" { printf "%.0f %.0f\n", ($2 + $3 + $4 + $7 + $8) * 1e9 / t, $9 * 1e9 / t; exit }' /proc/stat
}
# wrk in the client cgroup when there is one.
client() {
  (
    if [ -n "$CG_CLIENT" ]; then echo "$BASHPID" > "$CG_CLIENT/cgroup.procs"; fi
    exec "$@"
  )
}
cpu_method() {
  case $CG_KIND in
    v1) echo "cgroup v1 cpuacct.usage of the server's cgroup" ;;
    v2) echo "cgroup v2 cpu.stat usage_usec of the server's cgroup" ;;
    *) echo "/proc/<pid>/stat utime+stime+cutime+cstime of the server's process tree" ;;
  esac
}
CLK_TCK=$(getconf CLK_TCK)
server_cpu_ns() {
  case $CG_KIND in
    v1 | v2) cgroup_ns "$CG" ;;
    *)
      ps -e -o pid=,ppid= | awk -v r="$SERVER_PID" '
        { p[$1] = $2 }
        END { for (k in p) { x = k; n = 0; while (x != r && x > 1 && n++ < 64) x = p[x]; if (x == r) print k } }' |
        while read -r pid; do
          sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }'
        done | awk -v t="$CLK_TCK" '{ s += $1 } END { printf "%.0f\n", s * 1e9 / t }'
      ;;
  esac
}

# --- servers ---
SERVER_PID=""
stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  local i
  for i in $(seq 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
  if [ -n "$CG" ]; then
    for i in $(seq 50); do [ -s "$CG/cgroup.procs" ] || break; sleep 0.1; done
  fi
}
cleanup() {
  stop_server
  stop_php_fpm
  if [ -n "$CG_CLIENT" ]; then rmdir "$CG_CLIENT" 2>/dev/null || true; fi
  if [ -n "$CG" ]; then rmdir "$CG" 2>/dev/null || true; fi
}
trap cleanup EXIT

# start_server ROW CONF_SNIPPET: 0 when the server answers on the port.
start_server() {
  local row=$1 snippet=$2
  local conf
  conf=$(render_conf "$row" "$snippet")
  rm -f "$SCRATCH/run/httpd.pid"
  (
    [ -n "$CG" ] && echo "$BASHPID" > "$CG/cgroup.procs"
    exec "$APACHE" -f "$conf" -DFOREGROUND
  ) > "$SCRATCH/logs/stdout-$row.log" 2>&1 &
  SERVER_PID=$!
  local i
  for i in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || { SERVER_PID=""; return 1; }
    curl -s -o /dev/null "http://127.0.0.1:$PORT/" && return 0
    sleep 0.1
  done
  return 1
}

# The PHP-FPM pool of a row runs in the server's cgroup: its CPU is the
# row's as much as Apache's.
PHP_PID=""
start_php_fpm() {
  local row=$1 conf=$SCRATCH/conf/php-fpm-$1.conf i
  [ -x "$PHP_FPM" ] || return 1
  render php-fpm.conf.in "$row" "$conf"
  rm -f "$SCRATCH/run/php-fpm.sock"
  (
    [ -n "$CG" ] && echo "$BASHPID" > "$CG/cgroup.procs"
    exec "$PHP_FPM" -F -y "$conf" -d opcache.enable=1 -d opcache.validate_timestamps=0
  ) > "$SCRATCH/logs/stdout-php-$row.log" 2>&1 &
  PHP_PID=$!
  for i in $(seq 100); do
    kill -0 "$PHP_PID" 2>/dev/null || { PHP_PID=""; return 1; }
    [ -S "$SCRATCH/run/php-fpm.sock" ] && return 0
    sleep 0.1
  done
  return 1
}
stop_php_fpm() {
  [ -n "$PHP_PID" ] || return 0
  kill -TERM "$PHP_PID" 2>/dev/null || true
  wait "$PHP_PID" 2>/dev/null || true
  PHP_PID=""
}

server_failure_note() {
  local row=$1
  tail -n 3 "$SCRATCH/logs/stdout-$row.log" "$SCRATCH/logs/error-$row.log" 2>/dev/null |
    grep -v '^==>' | grep -v '^$' | tail -n 2 | tr '\n' ' ' | cut -c1-160
}

# --- results: one line per table row, fields separated by | ---
RESULTS=()
add_result() { RESULTS+=("$(IFS='|'; echo "$*")"); }

# one_run CONC URL POST_FILE: one measured wrk run; prints
# "rps p50_us p99_us cpu_us_per_req socket_errors non2xx wrk_cores other_cores steal_cores".
one_run() {
  local conc=$1 url=$2 post=$3 threads=$(($1 < 4 ? $1 : 4))
  local cpu0 cpu1 busy0 busy1 cl0=0 cl1=0 st0 st1 out line
  read -r busy0 st0 <<<"$(machine_busy_ns)"
  if [ -n "$CG_CLIENT" ]; then cl0=$(cgroup_ns "$CG_CLIENT"); fi
  cpu0=$(server_cpu_ns)
  out=$(BENCH_POST_FILE=$post client wrk -t"$threads" -c"$conc" -d"${DURATION}s" --timeout 30s \
    -s "$HTTP_SRC/report.lua" "$url" 2>&1) || true
  cpu1=$(server_cpu_ns)
  if [ -n "$CG_CLIENT" ]; then cl1=$(cgroup_ns "$CG_CLIENT"); fi
  read -r busy1 st1 <<<"$(machine_busy_ns)"
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    echo "wrk failed: $(tail -n1 <<<"$out")" >&2
    return 1
  fi
  awk -v line="$line" -v s0="$cpu0" -v s1="$cpu1" -v c0="$cl0" -v c1="$cl1" -v b0="$busy0" -v b1="$busy1" \
      -v t0="$st0" -v t1="$st1" -v have_client="${CG_CLIENT:+1}" 'BEGIN {
    n = split(line, kv, " ")
    for (i = 2; i <= n; i++) { split(kv[i], p, "="); f[p[1]] = p[2] }
    d = f["duration_us"] * 1000
    rps = f["requests"] / (d / 1e9)
    cpu = f["requests"] > 0 ? (s1 - s0) / f["requests"] / 1000 : 0
    other = have_client ? ((b1 - b0) - (s1 - s0) - (c1 - c0)) / d : -1
    printf "%.1f %s %s %.2f %d %d %.2f %.2f %.2f\n", rps, f["p50_us"], f["p99_us"], cpu, f["socket_errors"],
      f["non2xx"], have_client ? (c1 - c0) / d : -1, other < 0 && have_client ? 0 : other, (t1 - t0) / d }'
}

# Runs of every row and level, "row|conc" -> lines of one_run output.
declare -A RUNS=() LABELS=() SKIPPED=()

# summarize ROW CONC: the run with the median req/s becomes the row's result.
summarize() {
  local row=$1 conc=$2 label=${LABELS[$1]}
  if [ -n "${SKIPPED[$row]:-}" ]; then
    add_result "$row" "$label" "$conc" "" "" "" "" "skipped: ${SKIPPED[$row]}"
    return
  fi
  local all=${RUNS[$row|$conc]:-}
  if [ -z "$all" ]; then
    add_result "$row" "$label" "$conc" "" "" "" "" "no run succeeded (wrk failed)"
    return
  fi
  local sorted n median lo hi
  sorted=$(grep -v '^$' <<<"$all" | sort -g -k1,1)
  n=$(wc -l <<<"$sorted")
  median=$(sed -n "$(( (n + 1) / 2 ))p" <<<"$sorted")
  lo=$(head -n1 <<<"$sorted" | awk '{ print $1 }')
  hi=$(tail -n1 <<<"$sorted" | awk '{ print $1 }')
  local rps p50 p99 cpu errs non2xx wrk_cores other steal note
  read -r rps p50 p99 cpu errs non2xx wrk_cores other steal <<<"$median"
  note="runs $(printf '%.0f' "$lo")..$(printf '%.0f' "$hi") req/s"
  if awk -v w="$wrk_cores" 'BEGIN { exit !(w >= 0) }'; then note="$note; wrk $(printf '%.1f' "$wrk_cores") cores"; fi
  if awk -v o="$other" 'BEGIN { exit !(o >= 0.5) }'; then note="$note; OTHER LOAD $(printf '%.1f' "$other") cores"; fi
  if awk -v o="$steal" 'BEGIN { exit !(o >= 0.3) }'; then note="$note; steal $(printf '%.1f' "$steal") cores"; fi
  if [ "$errs" -gt 0 ]; then note="$note; $errs socket errors"; fi
  if [ "$non2xx" -gt 0 ]; then note="$note; $non2xx non-2xx"; fi
  add_result "$row" "$label" "$conc" "$rps" "$p50" "$p99" "$cpu" "$note"
}

# check_body URL EXPECTED_FILE [POST_FILE]: the response body equals the file.
check_body() {
  local url=$1 expected=$2 post=${3:-} got=$SCRATCH/check.out
  if [ -n "$post" ]; then
    curl -s -f -o "$got" -H 'Content-Type: application/octet-stream' --data-binary "@$post" "$url" || return 1
  else
    curl -s -f -o "$got" "$url" || return 1
  fi
  cmp -s "$got" "$expected"
}

# http_row ROUND ROW LABEL SNIPPET PATH KIND [POST_FILE]: one round of a row:
# start its server (KIND tessaro: needs mod_tessaro.so; php: with a PHP-FPM
# pool), check the answer, then warm up and measure each level.
http_row() {
  local round=$1 row=$2 label=$3 snippet=$4 path=$5 kind=$6 post=${7:-}
  local url="http://127.0.0.1:$PORT$path" expected=$SCRATCH/htdocs/hello.txt conc r
  [ -n "$post" ] && expected=$post
  case " $ROWS " in *" $row "*) ;; *) return 0 ;; esac
  [ -n "${SKIPPED[$row]:-}" ] && return 0
  local missing
  missing=$(missing_modules "$snippet" | tr '\n' ' ')
  if [ "$kind" = tessaro ] && [ ! -e "$TESSARO" ]; then missing="$TESSARO $missing"; fi
  if [ -n "$missing" ]; then
    SKIPPED[$row]="${missing% } missing"
    log "row $row skipped: ${SKIPPED[$row]}"
    return 0
  fi
  if [ "$kind" = php ] && ! start_php_fpm "$row"; then
    SKIPPED[$row]="PHP-FPM (${PHP_FPM:-not installed}) did not start: $(tail -n 1 "$SCRATCH/logs/stdout-php-$row.log" 2>/dev/null | cut -c1-120)"
    stop_php_fpm
    log "row $row skipped: ${SKIPPED[$row]}"
    return 0
  fi
  if ! start_server "$row" "$snippet"; then
    SKIPPED[$row]="server did not start: $(server_failure_note "$row")"
    stop_server
    stop_php_fpm
    log "row $row skipped: ${SKIPPED[$row]}"
    return 0
  fi
  if ! check_body "$url" "$expected" "$post"; then
    stop_server
    stop_php_fpm
    SKIPPED[$row]="wrong response body from $path"
    log "row $row skipped: ${SKIPPED[$row]}"
    return 0
  fi
  for conc in $BENCH_CONCURRENCY; do
    BENCH_POST_FILE=$post client wrk -t"$((conc < 4 ? conc : 4))" -c"$conc" -d"${WARMUP}s" --timeout 30s \
      -s "$HTTP_SRC/report.lua" "$url" > /dev/null 2>&1 || true
    if r=$(one_run "$conc" "$url" "$post" 2>"$SCRATCH/wrk.err"); then
      RUNS[$row|$conc]+="$r"$'\n'
      log "round $round, row $row, c=$conc: $(awk '{ printf "%.0f req/s, p50 %s us, %.1f us CPU/req, steal %.1f cores", $1, $2, $4, $9 }' <<<"$r")"
    else
      log "round $round, row $row, c=$conc: $(cat "$SCRATCH/wrk.err")"
    fi
  done
  stop_server
  stop_php_fpm
}

# --- compute-bound job: wall and CPU time of whole process runs ---
# time_runs CMD...: prints "median_wall_s max_wall_s median_cpu_s median_work_s",
# work being the time the program reports for its own loop (work_us= on stderr).
time_runs() {
  local out=$SCRATCH/compute.out err=$SCRATCH/compute.err i walls=() cpus=() works=() t
  for i in $(seq "$COMPUTE_RUNS"); do
    t=$( { TIMEFORMAT='%R %U %S'; time "$@" > "$out" 2> "$err"; } 2>&1 ) || return 1
    walls+=("$(awk '{ print $1 }' <<<"$t")")
    cpus+=("$(awk '{ print $2 + $3 }' <<<"$t")")
    works+=("$(sed -n 's/^work_us=//p' "$err" | awk '{ print $1 / 1e6 }')")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
  echo "$(median "${walls[@]}") $(printf '%s\n' "${walls[@]}" | sort -g | tail -n1) $(median "${cpus[@]}") $(median "${works[@]}")"
}

setup_cgroup
log "cores: $CORES; concurrency: $BENCH_CONCURRENCY; $REPEATS rounds; warm-up ${WARMUP}s, measured ${DURATION}s per level"
log "server CPU: $(cpu_method)"

# Rows take turns: every round starts each server once and measures each
# level, so that slow drifts of the machine reach all rows alike.
HTTP_ROWS=(
  '1|Apache static file (ceiling)|static.conf.in|/hello.txt|apache'
  '2|tessaro plain, hello.wasm|tessaro_plain.conf.in|/hello|tessaro'
  '3|tessaro CGI, cgi_hello.wasm|tessaro_cgi.conf.in|/cgi|tessaro'
  '2a|row 2, URL aliased to an existing file|tessaro_plain_alias.conf.in|/hello|tessaro'
  '3a|row 3, URL aliased to an existing file|tessaro_cgi_alias.conf.in|/cgi|tessaro'
  '2b|row 2, WasmFileWalk Off|tessaro_plain_nowalk.conf.in|/hello|tessaro'
  '3b|row 3, WasmFileWalk Off|tessaro_cgi_nowalk.conf.in|/cgi|tessaro'
  '4|mod_cgid, native cgi_hello|cgid_native.conf.in|/cgi-native|apache'
  '5|mod_cgid, corvane-run cgi_hello.wasm|cgid_corvane_run.conf.in|/cgi-corvane-run|apache'
  "6|tessaro CGI, echo 1 MiB POST|tessaro_echo.conf.in|/echo|tessaro|$SCRATCH/post.bin"
  '7|mod_lua handler (LuaScope thread)|lua.conf.in|/lua|apache'
  '8|PHP-FPM (static pool, opcache), fcgi|php_fpm.conf.in|/php|php'
)
for entry in "${HTTP_ROWS[@]}"; do
  IFS='|' read -r row label _ <<<"$entry"
  LABELS[$row]=$label
done
for round in $(seq "$REPEATS"); do
  for entry in "${HTTP_ROWS[@]}"; do
    IFS='|' read -r row label snippet path kind post <<<"$entry"
    http_row "$round" "$row" "$label" "$snippet" "$path" "$kind" "$post"
  done
done
for entry in "${HTTP_ROWS[@]}"; do
  IFS='|' read -r row _ <<<"$entry"
  case " $ROWS " in *" $row "*) ;; *) continue ;; esac
  for conc in $BENCH_CONCURRENCY; do summarize "$row" "$conc"; done
done

log "compute-bound: SHA-256 of 64 MiB, $COMPUTE_RUNS runs each"
expected_sum=$("$NATIVE/sha256" 2>/dev/null)
native_t=$(time_runs "$NATIVE/sha256") || die "native sha256 failed"
wasm_t=$(time_runs "$CORVANE_RUN" "$GUESTS/sha256.wasm") || die "corvane-run sha256.wasm failed"
wasm_sum=$("$CORVANE_RUN" "$GUESTS/sha256.wasm" 2>/dev/null)
compute_note=""
[ "$wasm_sum" = "$expected_sum" ] || compute_note="digest differs from native!"
startup_t=$(time_runs "$CORVANE_RUN" "$GUESTS/hello.wasm") || die "corvane-run hello.wasm failed"
read -r nw nx nc nk <<<"$native_t"
read -r ww wx wc wk <<<"$wasm_t"
read -r sw sx sc sk <<<"$startup_t"
us() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1e6 }'; }
per_s() { awk -v s="$1" 'BEGIN { printf "%.3f", 1 / s }'; }
add_result C1 "SHA-256 64 MiB, native (clang -O2)" - "$(per_s "$nw")" "$(us "$nw")" "$(us "$nx")" "$(us "$nc")" \
  "whole process"
add_result C2 "SHA-256 64 MiB, corvane-run sha256.wasm" - "$(per_s "$ww")" "$(us "$ww")" "$(us "$wx")" "$(us "$wc")" \
  "whole process, compilation included; corvane-run hello.wasm takes $(awk -v s="$sw" 'BEGIN { printf "%.1f ms", s * 1e3 }')${compute_note:+; $compute_note}"
add_result C3 "SHA-256 64 MiB, native, loop only" - "$(per_s "$nk")" "$(us "$nk")" "" "" "timed by the program"
add_result C4 "SHA-256 64 MiB, Wasm, loop only" - "$(per_s "$wk")" "$(us "$wk")" "" "" "timed by the guest"

# --- peak memory of the worker for one large request (bench/http/memory.sh) ---
declare -A PEAK=()
case " $ROWS " in
  *" P "*)
    log "peak memory of the worker: 64 MiB and 1 GiB POST echo, 1 GiB and 5 GiB plain output"
    if mem=$("$HTTP_SRC/memory.sh" "$BUILD"); then
      while IFS='|' read -r row label bytes growth; do
        PEAK[$row]=$(awk -v g="${growth%% *}" 'BEGIN { printf "%.1f", g / 1048576 }')
        add_result "$row" "$label" - "" "" "" "" "VmHWM grew ${PEAK[$row]} MiB${growth#"${growth%% *}"}"
      done <<<"$mem"
    else
      add_result P "peak memory rows" - "" "" "" "" "skipped: bench/http/memory.sh failed"
    fi
    log "time to the first byte of a 100 MB output"
    if fb=$("$HTTP_SRC/first_byte.sh" "$BUILD"); then
      IFS='|' read -r row label FIRST_BYTE total <<<"$fb"
      add_result "$row" "$label" - "" "" "" "" \
        "first byte after $(awk -v t="$FIRST_BYTE" 'BEGIN { printf "%.1f ms", t * 1e3 }'), all after $(awk -v t="$total" 'BEGIN { printf "%.0f ms", t * 1e3 }')"
    else
      add_result T1 "time to first byte" - "" "" "" "" "skipped: bench/http/first_byte.sh failed"
    fi
    ;;
esac

# micro_rows PREFIX BINARY NAME LABEL NOTE: one row PREFIX<threads> per thread
# count of Google Benchmark NAME in BINARY, with the instructions and cycles
# per run where the machine counts them.
micro_rows() {
  local prefix=$1 binary=$2 bm=$3 label=$4 note=$5 csv
  if [ ! -x "$binary" ]; then
    add_result "${prefix}1" "$label" - "" "" "" "" "skipped: $binary missing (Google Benchmark?)"
    return
  fi
  log "microbenchmark: $(basename "$binary") $bm"
  csv=$("$binary" --benchmark_filter="^$bm/" --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null) || true
  local row
  while IFS='|' read -r th us cpu_us rate counted; do
    row="$prefix$th"
    add_result "$row" "$label, $th thread(s)" "$th" "$rate" "$us" "" "$cpu_us" "$note${counted:+; $counted}"
    MICRO_INSTR[$row]=$(sed -n 's/^\([0-9]*\) instructions.*/\1/p' <<<"$counted")
    MICRO_CYCLES[$row]=$(sed -n 's/.* \([0-9]*\) cycles.*/\1/p' <<<"$counted")
  done < <(awk -F, -v bm="$bm" '
    NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
    {
      name = $1; gsub(/"/, "", name)
      if (index(name, bm "/") != 1 || name !~ /threads:/) next
      th = name; sub(/.*threads:/, "", th)
      unit = $col["time_unit"]; f = unit == "us" ? 1 : unit == "ms" ? 0.001 : 1000
      us = $col["real_time"] / f; cpu = $col["cpu_time"] / f
      counted = ""
      if ("instructions" in col && $col["instructions"] != "")
        counted = sprintf("%.0f instructions, %.0f cycles per run", $col["instructions"], $col["cycles"])
      # With threads, the benchmark divides the wall time by all threads runs.
      printf "%s|%.2f|%.2f|%.0f|%s\n", th, us, cpu, 1e6 / us, counted
    }' <<<"$csv")
}
declare -A MICRO_INSTR=() MICRO_CYCLES=()
micro_rows M "$REGISTRY_BENCH" BM_RunHello BM_RunHello "runs/s of the process"
micro_rows F "$FLOOR_BENCH" BM_EngineFloor "engine floor" "empty _start: store, instance, call; no WASI"
micro_rows FM "$FLOOR_BENCH" BM_EngineFloorMemory "engine floor, 2-page memory" "as F, with hello.wasm's memory"

# --- callgrind instructions per request (BENCH_PROFILE=1) ---
declare -A INSTR=()
PROFILE_ROWS="1 2 3"
if [ "$PROFILE" = 1 ]; then
  for row in $PROFILE_ROWS; do
    log "callgrind: row $row, ${BENCH_PROFILE_REQUESTS:-2000} requests"
    if out=$("$ROOT/bench/http/profile.sh" "$BUILD" "$row" callgrind "${BENCH_PROFILE_REQUESTS:-2000}" 2>&1); then
      INSTR[$row]=$(sed -n 's/^callgrind: .* requests, \([0-9]*\) instructions per request.*/\1/p' <<<"$out")
    fi
    [ -n "${INSTR[$row]:-}" ] || log "callgrind of row $row failed: $(tail -n 1 <<<"$out")"
  done
fi

# Bounds of a run (time limit by epoch checks and a ticker, memory limiter,
# output bound): the same runs on an engine without them (before) and with
# them (after), interleaved; medians of CPU time, the steadier measure on a
# shared machine.
LIMITS_BENCH=$BUILD/bench/limits_bench
if [ -x "$LIMITS_BENCH" ]; then
  log "microbenchmark: limits_bench (runs before and after their bounds)"
  csv=$("$LIMITS_BENCH" --benchmark_filter='BoundedRun|BoundsSetUp/./real_time/threads:1$|TrapHandler' \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null) || true
  limits_row() {  # limits_row ROW LABEL NAME NOTE
    local line real cpu unit f
    line=$(grep -m1 "^\"$3_median\"" <<<"$csv") || { add_result "$1" "$2" - "" "" "" "" "missing"; return; }
    IFS=, read -r _ _ real cpu unit _ <<<"$line"
    case $unit in ns) f=1000 ;; us) f=1 ;; ms) f=0.001 ;; *) f=1000 ;; esac
    real=$(awk -v r="$real" -v f="$f" 'BEGIN { printf "%.3f", r / f }')
    cpu=$(awk -v r="$cpu" -v f="$f" 'BEGIN { printf "%.3f", r / f }')
    add_result "$1" "$2" - "$(awk -v c="$cpu" 'BEGIN { r = 1e6 / c; printf(r < 100 ? "%.3f" : "%.0f", r) }')" "$real" "" "$cpu" "$4"
  }
  limits_row B1 "bounds: hello run, before" 'BM_BoundedRun/hello/0/real_time' "no epoch checks, no limits"
  limits_row B2 "bounds: hello run, after" 'BM_BoundedRun/hello/1/real_time' "time limit armed, limiter, output bound"
  limits_row B3 "bounds: SHA-256 64 MiB run, before" 'BM_BoundedRun/sha256/0/iterations:5/real_time' ""
  limits_row B4 "bounds: SHA-256 64 MiB run, after" 'BM_BoundedRun/sha256/1/iterations:5/real_time' ""
  limits_row B4e "bounds: SHA-256 run, epoch checks only" 'BM_BoundedRun/sha256/2/iterations:5/real_time' \
    "interruptible code, no limit armed"
  limits_row B5 "bounds: store set-up, before" 'BM_BoundsSetUp/0/real_time/threads:1' "store alone"
  limits_row B6 "bounds: store set-up, after" 'BM_BoundsSetUp/1/real_time/threads:1' "store, limiter, armed limit"
  limits_row B7 "trap-handler check before a run" 'BM_TrapHandlerCheck' "a clock read; four sigaction calls when due"
else
  add_result B1 "limits_bench" - "" "" "" "" "skipped: $LIMITS_BENCH missing (Google Benchmark?)"
fi

# --- the table ---
fmt_us() {
  awk -v v="$1" 'BEGIN {
    if (v == "") { print "-"; exit }
    if (v < 1000) printf "%.1f us\n", v; else if (v < 1e6) printf "%.2f ms\n", v / 1000; else printf "%.3f s\n", v / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.3f\n", a / b }'; }
lookup() {  # lookup ROW CONC FIELD
  local r
  for r in "${RESULTS[@]}"; do
    IFS='|' read -r -a f <<<"$r"
    if [ "${f[0]}" = "$1" ] && [ "${f[2]}" = "$2" ]; then echo "${f[$3]}"; return; fi
  done
}

echo
echo "corvane/tessaro benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $CORES cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), $(uname -r)"
echo "$($APACHE -v | head -n1 | sed 's/^Server version: //'), event MPM: StartServers 4, ServerLimit 4, ThreadsPerChild 32, MaxRequestWorkers 128, KeepAlive on, EnableMMAP off"
echo "wrk on the same machine, threads = min(concurrency, 4); $REPEATS rounds over the rows (server started afresh, warm-up ${WARMUP}s"
echo "and one ${DURATION}s run per level); the median run by req/s is shown"
echo "server CPU: $(cpu_method); steal and other load are noted when noticeable"
echo
printf '%-3s %-40s %5s %11s %10s %10s %12s %8s %8s  %s\n' \
  "row" "benchmark" "conc" "req/s" "p50" "p99" "CPU/req" "÷row1" "cpu÷row1" "note"
for r in "${RESULTS[@]}"; do
  IFS='|' read -r row label conc rps p50 p99 cpu note <<<"$r"
  rr=- cr=-
  case $row in
    [1-8] | [23]a) rr=$(ratio "$rps" "$(lookup 1 "$conc" 3)"); cr=$(ratio "$cpu" "$(lookup 1 "$conc" 6)") ;;
    C2) rr=$(ratio "$rps" "$(lookup C1 - 3)"); cr=$(ratio "$cpu" "$(lookup C1 - 6)") ;;
    C4) rr=$(ratio "$rps" "$(lookup C3 - 3)") ;;
    C1) rr=1.000 cr=1.000 ;;
    C3) rr=1.000 ;;
    B4e) rr=$(ratio "$rps" "$(lookup B3 - 3)"); cr=$(ratio "$cpu" "$(lookup B3 - 6)") ;;
    B2 | B4 | B6)
      b=B$(( ${row#B} - 1 ))
      rr=$(ratio "$rps" "$(lookup "$b" - 3)"); cr=$(ratio "$cpu" "$(lookup "$b" - 6)") ;;
  esac
  printf '%-3s %-40s %5s %11s %10s %10s %12s %8s %8s  %s\n' "$row" "$label" "$conc" "${rps:--}" \
    "$(fmt_us "$p50")" "$(fmt_us "$p99")" "$(fmt_us "$cpu")" "$rr" "$cr" "$note"
done
echo "(C rows: req/s = runs/s, p50 = median wall, p99 column = slowest run, CPU = median user+sys;"
echo " ÷ is C2 relative to C1 and C4 relative to C3)"
echo " P rows: growth of the single worker's VmHWM over one request, on a fresh server after a small warm-up request;"
echo " T1: median of 5 requests, curl's time to the first byte and to the last"
echo " M rows: create, stdin, run, deallocate in one process; req/s = runs/s over all threads, p50 column = wall time"
echo " divided by all threads' runs, CPU = CPU time per run)"
echo " F rows: the engine alone, an empty _start instantiated through the InstancePre into a fresh store, no WASI)"
echo " B rows: medians of interleaved repetitions; req/s = 1 / CPU time, ÷ is after relative to before)"
if [ "$PROFILE" = 1 ]; then
  echo
  echo "callgrind instructions per request (httpd -X, one keep-alive connection, ${BENCH_PROFILE_REQUESTS:-2000} requests;"
  echo "connection processing only; the engine allocates instances on demand under valgrind):"
  for row in $PROFILE_ROWS; do
    printf '  row %-3s %-40s %10s  %s\n' "$row" "${LABELS[$row]:-}" "${INSTR[$row]:--}" \
      "$(ratio "${INSTR[$row]:-}" "${INSTR[1]:-}") x row 1"
  done
fi

# --- goals ---
echo
echo "goals:"
goal() {  # goal TEXT VALUE OP LIMIT
  local verdict
  verdict=$(awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {
    if (v == "" || v == "-") { print "n/a"; exit }
    ok = (op == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "NOT met" }')
  printf '  %-58s %10s (goal %s %s): %s\n' "$1" "${2:--}" "$3" "$4" "$verdict"
}
# Goals are read at concurrency 32 (or the highest level run).
top=0
for c in $BENCH_CONCURRENCY; do [ "$c" -gt "$top" ] && top=$c; done
case " $BENCH_CONCURRENCY " in *" 32 "*) top=32 ;; esac
goal "row 2 req/s ÷ row 1, c=$top" "$(ratio "$(lookup 2 $top 3)" "$(lookup 1 $top 3)")" ">=" 0.85
goal "row 3 req/s ÷ row 1, c=$top" "$(ratio "$(lookup 3 $top 3)" "$(lookup 1 $top 3)")" ">=" 0.8
goal "row 2 CPU/req ÷ row 1, c=$top" "$(ratio "$(lookup 2 $top 6)" "$(lookup 1 $top 6)")" "<=" 1.3
goal "row 3 CPU/req ÷ row 1, c=$top" "$(ratio "$(lookup 3 $top 6)" "$(lookup 1 $top 6)")" "<=" 1.3
goal "row 2 req/s ÷ row 5, c=$top" "$(ratio "$(lookup 2 $top 3)" "$(lookup 5 $top 3)")" ">=" 50
goal "row 3 req/s ÷ row 5, c=$top" "$(ratio "$(lookup 3 $top 3)" "$(lookup 5 $top 3)")" ">=" 50
goal "(diagnostic) row 2a req/s ÷ row 1, c=$top" "$(ratio "$(lookup 2a $top 3)" "$(lookup 1 $top 3)")" ">=" 0.85
goal "(diagnostic) row 3a req/s ÷ row 1, c=$top" "$(ratio "$(lookup 3a $top 3)" "$(lookup 1 $top 3)")" ">=" 0.8
goal "(diagnostic) row 2a CPU/req ÷ row 1, c=$top" "$(ratio "$(lookup 2a $top 6)" "$(lookup 1 $top 6)")" "<=" 1.3
goal "(diagnostic) row 3a CPU/req ÷ row 1, c=$top" "$(ratio "$(lookup 3a $top 6)" "$(lookup 1 $top 6)")" "<=" 1.3
goal "compute-bound Wasm ÷ native, whole process" "$(ratio "$(lookup C2 - 4)" "$(lookup C1 - 4)")" "<=" 1.3
goal "compute-bound Wasm ÷ native, loop only" "$(ratio "$(lookup C4 - 4)" "$(lookup C3 - 4)")" "<=" 1.3
goal "row 2 CPU/req ÷ row 1, c=1" "$(ratio "$(lookup 2 1 6)" "$(lookup 1 1 6)")" "<=" 1.2
goal "row 3 CPU/req ÷ row 1, c=1" "$(ratio "$(lookup 3 1 6)" "$(lookup 1 1 6)")" "<=" 1.4
goal "row 3 req/s ÷ row 7 (mod_lua), c=1" "$(ratio "$(lookup 3 1 3)" "$(lookup 7 1 3)")" ">=" 2
goal "row 3 CPU/req ÷ row 7 (mod_lua), c=$top" "$(ratio "$(lookup 3 $top 6)" "$(lookup 7 $top 6)")" "<=" 1
if [ "$PROFILE" = 1 ]; then
  goal "callgrind instructions per request, row 3" "${INSTR[3]:-}" "<=" 60000
fi
goal "BM_RunHello µs per run, 1 thread" "$(lookup M1 1 4)" "<=" 5
goal "BM_RunHello runs/s, 4 threads ÷ 1 thread" "$(ratio "$(lookup M4 4 3)" "$(lookup M1 1 3)")" ">=" 3.5
over=$(awk -v m="$(lookup M1 1 6)" -v f="$(lookup FM1 1 6)" 'BEGIN { if (m == "" || f == "") print "-"; else printf "%.2f\n", m - f }')
printf '  %-58s %10s\n' "(measure) BM_RunHello CPU µs per run over row FM1" "$over"
over=$(awk -v m="${MICRO_INSTR[M1]:-}" -v f="${MICRO_INSTR[FM1]:-}" 'BEGIN { if (m == "" || f == "") print "-"; else print m - f }')
printf '  %-58s %10s\n' "(measure) BM_RunHello instructions per run over row FM1" "$over"
# Cycles count only while a thread runs: flat cycles per run mean the threads
# do not slow each other down, whatever the machine's other load.
printf '  %-58s %10s\n' "(measure) BM_RunHello cycles per run, 4 threads ÷ 1 thread" \
  "$(ratio "${MICRO_CYCLES[M4]:-}" "${MICRO_CYCLES[M1]:-}")"
goal "P1 worker's peak growth, MiB, 64 MiB POST echo" "${PEAK[P1]:-}" "<=" 64
goal "P2 worker's peak growth, MiB, 1 GiB plain output" "${PEAK[P2]:-}" "<=" 64
goal "P3 worker's peak growth, MiB, 5 GiB plain output" "${PEAK[P3]:-}" "<=" 64
goal "P4 worker's peak growth, MiB, 1 GiB POST echo" "${PEAK[P4]:-}" "<=" 64
goal "T1 ms to the first byte of a 100 MB output" \
  "$(awk -v t="${FIRST_BYTE:-}" 'BEGIN { if (t == "") print "-"; else printf "%.1f", t * 1e3 }')" "<=" 50
goal "bounds: SHA-256 CPU after ÷ before" "$(ratio "$(lookup B4 - 6)" "$(lookup B3 - 6)")" "<=" 1.03
goal "bounds: µs added to a run's set-up" \
  "$(awk -v a="$(lookup B6 - 6)" -v b="$(lookup B5 - 6)" 'BEGIN { if (a == "" || b == "") print "-"; else printf "%.3f", a - b }')" "<=" 0.5
