#!/usr/bin/env bash
# Runs each fuzz target of a fuzz build for a fixed time, starting from its
# seeds in fuzz/corpus/<target>/; any finding (a crash, a broken property, a
# leak, an input that stalls) fails the run and is kept in
# BUILD_DIR/fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
set -uo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR [SECONDS] [TARGET...]}" && pwd)
SECONDS_EACH=${2:-30}
shift $(( $# < 2 ? $# : 2 ))
SRC=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(wasi_paths_fuzz mapped_path_fuzz cgi_head_fuzz)

# As root, the targets run as nobody: a sandbox escape the fuzzer finds then
# can't reach much of the machine.
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi

failed=()
for t in "${targets[@]}"; do
  bin=$BUILD/fuzz/$t
  [ -x "$bin" ] || { echo "fuzz: $bin is not built"; exit 2; }
  work=$BUILD/fuzz/work/$t findings=$BUILD/fuzz/findings/$t
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  [ ${#as_user[@]} -eq 0 ] || chown nobody:nogroup "$work" "$findings"
  echo "fuzz: $t for $SECONDS_EACH s"
  # New inputs go to the work corpus; the seeds in the tree stay as they are.
  "${as_user[@]}" "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -max_len=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$SRC/fuzz/corpus/$t" > "$BUILD/fuzz/$t.log" 2>&1
  status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$BUILD/fuzz/$t.log" | sed 's/^/  /'
  if [ $status -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
    echo "fuzz: $t FAILED (status $status); input(s) in $findings, log in $BUILD/fuzz/$t.log:"
    grep -E 'ESCAPE|FINDING|ERROR|SUMMARY' "$BUILD/fuzz/$t.log" | head -5 | sed 's/^/  /'
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; replay one with: BUILD_DIR/fuzz/TARGET INPUT"
  exit 1
fi
echo "fuzz: no findings"
