#!/usr/bin/env bash
# corvane-run keeps the guest's two streams apart: standard output to its own,
# standard error passed through, and exits with the guest's status.
set -uo pipefail
run=$1 module=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$run" "$module" >"$dir/out" 2>"$dir/err"
status=$?
fail=0
[ "$status" -eq 3 ] || { echo "exit status $status, wanted 3"; fail=1; }
[ "$(cat "$dir/out")" = "out" ] || { echo "stdout: $(cat "$dir/out")"; fail=1; }
head -c 8 "$dir/err" | cmp -s - <(printf 'one\ntwo\n') || { echo "stderr: $(cat "$dir/err")"; fail=1; }
exit $fail
