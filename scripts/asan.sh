#!/usr/bin/env bash
# Runs the whole suite of an AddressSanitizer/UndefinedBehaviorSanitizer build
# (make asan): the tests' own processes and every Apache server, which gets the
# sanitizer runtime preloaded. Fails on a failing test and on any report, which
# the runtimes write to one directory that the servers' user can write too.
set -euo pipefail
build=${1:?usage: asan.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"

common="log_path=$reports/report:log_exe_name=1:print_summary=1"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/sanitizer.supp:print_suppressions=0"
export TESSARO_SANITIZER_PRELOAD=$(${CXX:-c++} -print-file-name=libasan.so)

status=0
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" || status=$?

if compgen -G "$reports/report*" >/dev/null; then
  for f in "$reports"/report*; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitizer reports: $(ls "$reports" | wc -l) (in $reports)"
  status=1
fi
exit $status
