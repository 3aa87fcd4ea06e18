# Shared by scripts/bench.sh and bench/http/profile.sh (sourced): paths of a
# build's bench artefacts and the rendering of an Apache configuration.
# Needs BUILD (absolute) and SCRATCH set by the caller.
HTTP_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
GUESTS=$BUILD/bench/guests
NATIVE=$BUILD/bench/native
TESSARO=$BUILD/tessaro/mod_tessaro.so
CORVANE_RUN=$BUILD/corvane/corvane-run
REGISTRY_BENCH=$BUILD/bench/registry_bench
APACHE=${APACHE:-/usr/sbin/apache2}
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

# render_conf ROW SNIPPET: writes $SCRATCH/conf/httpd-ROW.conf and prints its path.
render_conf() {
  local row=$1 snippet=$2
  local rowconf=$SCRATCH/conf/$row.conf conf=$SCRATCH/conf/httpd-$row.conf
  local subst="s|@SCRATCH@|$SCRATCH|g; s|@PORT@|$PORT|g; s|@MODDIR@|$MODDIR|g; s|@USER@|$RUN_USER|g;
    s|@GROUP@|$RUN_GROUP|g; s|@ROW@|$row|g; s|@ROWCONF@|$rowconf|g; s|@TESSARO@|$TESSARO|g;
    s|@GUESTS@|$GUESTS|g; s|@NATIVE@|$NATIVE|g; s|@BUILD@|$BUILD|g"
  sed "$subst" "$HTTP_SRC/rows/$snippet" > "$rowconf"
  sed "$subst" "$HTTP_SRC/httpd.conf.in" > "$conf"
  echo "$conf"
}
