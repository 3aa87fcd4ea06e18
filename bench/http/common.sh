# Shared by scripts/bench.sh and bench/http/profile.sh (sourced): paths of a
# build's bench artefacts and the rendering of an Apache configuration.
# Needs BUILD (absolute) and SCRATCH set by the caller.
HTTP_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
GUESTS=$BUILD/bench/guests
NATIVE=$BUILD/bench/native
TESSARO=$BUILD/tessaro/mod_tessaro.so
CORVANE_RUN=$BUILD/corvane/corvane-run
REGISTRY_BENCH=$BUILD/bench/registry_bench
FLOOR_BENCH=$BUILD/bench/engine_floor_bench
APACHE=${APACHE:-/usr/sbin/apache2}
PEERS=$HTTP_SRC/peers
# The newest PHP-FPM installed (php-fpm8.2 on Debian 12).
PHP_FPM=${PHP_FPM:-$(find /usr/sbin -maxdepth 1 -name 'php-fpm*' 2>/dev/null | sort -V | tail -n1)}
PHP_CHILDREN=${PHP_CHILDREN:-1}
MODDIR=${APACHE_MODDIR:-/usr/lib/apache2/modules}
PORT=${BENCH_PORT:-18471}

if [ "$(id -u)" -eq 0 ]; then
  RUN_USER=www-data RUN_GROUP=www-data
  getent passwd www-data >/dev/null || RUN_USER=nobody RUN_GROUP=nogroup
else
  RUN_USER=$(id -un) RUN_GROUP=$(id -gn)
fi

# prepare_scratch: a fresh ServerRoot with run/, logs/, conf/ and htdocs/.
prepare_scratch() {
  rm -rf "$SCRATCH"
  mkdir -p "$SCRATCH"/{run,logs,htdocs,conf}
  chmod 755 "$SCRATCH" "$SCRATCH"/{run,logs,htdocs,conf}
  if [ "$(id -u)" -eq 0 ]; then chown "$RUN_USER:$RUN_GROUP" "$SCRATCH/run"; fi
}

# render TEMPLATE ROW OUT: TEMPLATE (under bench/http) with the row's values
# filled in, written to OUT.
render() {
  local row=$2
  sed "s|@SCRATCH@|$SCRATCH|g; s|@PORT@|$PORT|g; s|@MODDIR@|$MODDIR|g; s|@USER@|$RUN_USER|g;
    s|@GROUP@|$RUN_GROUP|g; s|@ROW@|$row|g; s|@ROWCONF@|$SCRATCH/conf/$row.conf|g; s|@TESSARO@|$TESSARO|g;
    s|@GUESTS@|$GUESTS|g; s|@NATIVE@|$NATIVE|g; s|@BUILD@|$BUILD|g; s|@PEERS@|$PEERS|g;
    s|@PHP_CHILDREN@|$PHP_CHILDREN|g" "$HTTP_SRC/$1" > "$3"
}

# render_conf ROW SNIPPET: writes $SCRATCH/conf/httpd-ROW.conf and prints its path.
render_conf() {
  local row=$1 snippet=$2
  render "rows/$snippet" "$row" "$SCRATCH/conf/$row.conf"
  render httpd.conf.in "$row" "$SCRATCH/conf/httpd-$row.conf"
  echo "$SCRATCH/conf/httpd-$row.conf"
}

# missing_modules SNIPPET: the Apache modules a row's snippet loads that are
# not installed, one a line.
missing_modules() {
  local m
  for m in $(sed -n 's|^ *LoadModule [^ ]* @MODDIR@/||p' "$HTTP_SRC/rows/$1"); do
    [ -e "$MODDIR/$m" ] || echo "$MODDIR/$m"
  done
}
