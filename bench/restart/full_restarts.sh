#!/usr/bin/env bash
# Full restarts under load: starts Apache (prefork, 8 children by default)
# serving a plain and a CGI guest with a time limit, keeps wrk running
# against both, sends N SIGHUPs one after another (each once the new
# generation runs) and counts the children the parent had to kill (AH00046).
# Usage: bench/restart/full_restarts.sh BUILD_DIR [RESTARTS] [MPM]
# Knobs: CHILDREN (8), CONNECTIONS (16). Exits 1 when a child was killed.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR [RESTARTS] [MPM]}" && pwd)
RESTARTS=${2:-60}
MPM=${3:-prefork}
CHILDREN=${CHILDREN:-8}
CONNECTIONS=${CONNECTIONS:-16}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
APACHE=${APACHE:-/usr/sbin/apache2}
MODDIR=${APACHE_MODDIR:-/usr/lib/apache2/modules}
GUESTS=$BUILD/tessaro/tests
SCRATCH=$(mktemp -d /tmp/full-restarts.XXXXXX)
chmod 755 "$SCRATCH"
mkdir -p "$SCRATCH"/{run,htdocs,cache}
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=""
if [ "$(id -u)" -eq 0 ]; then user=$'User nobody\nGroup nogroup'; fi
case $MPM in
  prefork) mpm_conf="StartServers $CHILDREN
MinSpareServers $CHILDREN
MaxSpareServers $CHILDREN
ServerLimit $CHILDREN
MaxRequestWorkers $CHILDREN" ;;
  event) mpm_conf="StartServers 2
ServerLimit 2
ThreadsPerChild $CHILDREN
MaxRequestWorkers $((2 * CHILDREN))" ;;
  *) echo "MPM is prefork or event" >&2; exit 2 ;;
esac
cat > "$SCRATCH/httpd.conf" <<CONF
ServerRoot "$SCRATCH"
DefaultRuntimeDir "$SCRATCH/run"
PidFile "$SCRATCH/run/httpd.pid"
Mutex file:$SCRATCH/run default
Listen 127.0.0.1:$PORT
ServerName 127.0.0.1
LoadModule mpm_${MPM}_module $MODDIR/mod_mpm_${MPM}.so
LoadModule authz_core_module $MODDIR/mod_authz_core.so
LoadModule tessaro_module $BUILD/tessaro/mod_tessaro.so
WasmCacheDir "$SCRATCH/cache"
$user
ErrorLog "$SCRATCH/error.log"
LogLevel notice tessaro:crit
DocumentRoot "$SCRATCH/htdocs"
Timeout 5
$mpm_conf
<Directory />
    AllowOverride None
    Require all granted
</Directory>
<Location /hello>
    SetHandler wasm-handler
    WasmModule $SRC/tessaro/tests/guests/hello.wat
    WasmTimeout 2
</Location>
<Location /cgi>
    SetHandler wasm-handler
    WasmModule $GUESTS/tessaro_echo.wasm
    WasmEnableCGI On
    WasmTimeout 2
</Location>
CONF
log=$SCRATCH/error.log
generations() { local n; n=$(grep -c 'resuming normal operations' "$log" 2>/dev/null) || true; echo "${n:-0}"; }

# A session of its own: prefork signals its whole process group.
setsid "$APACHE" -f "$SCRATCH/httpd.conf" -DFOREGROUND > "$SCRATCH/console.log" 2>&1 &
httpd=$!
cleanup() {
  kill "${loads[@]}" 2>/dev/null || true
  kill -TERM "$httpd" 2>/dev/null || true
  wait "$httpd" 2>/dev/null || true
}
loads=()
trap cleanup EXIT
for _ in $(seq 100); do [ "$(generations)" -ge 1 ] && break; sleep 0.1; done
[ "$(generations)" -ge 1 ] || { cat "$SCRATCH/console.log" "$log"; exit 2; }

half=$((CONNECTIONS / 2))
wrk -t 2 -c "$half" -d 1h "http://127.0.0.1:$PORT/hello" > /dev/null 2>&1 &
loads+=($!)
wrk -t 2 -c "$half" -d 1h "http://127.0.0.1:$PORT/cgi?x=1" > /dev/null 2>&1 &
loads+=($!)
sleep 1

start=$(date +%s)
for i in $(seq "$RESTARTS"); do
  before=$(generations)
  kill -HUP "$httpd"
  for _ in $(seq 600); do [ "$(generations)" -gt "$before" ] && break; sleep 0.05; done
  [ "$(generations)" -gt "$before" ] || { echo "restart $i did not finish"; tail -20 "$log"; exit 2; }
  sleep 0.3
done
killed=$(grep -c 'AH00046' "$log" || true)
echo "$MPM: $RESTARTS full restarts of $CHILDREN children under load in $(( $(date +%s) - start )) s:" \
     "$killed killed by the parent (AH00046); log in $log"
[ "$killed" -eq 0 ]
