#!/usr/bin/env bash
# Start-up benchmark of a Release build: fetches the real programs once (into
# BUILD_DIR/bench/programs) and prints their cold and warm start under
# corvane-run, wasmtime and wazero, hello world warm, and Apache's start with
# a large module. Knobs: see bench/startup/startup.py.
# Usage: scripts/bench_startup.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: scripts/bench_startup.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cache=$(sed -n 's/^EXAMPLES_CACHE_DIR:PATH=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
"$ROOT/bench/startup/programs.sh" "$BUILD/bench/programs" ${cache:+"$cache"}
exec python3 "$ROOT/bench/startup/startup.py" "$BUILD" "$BUILD/bench/programs"
