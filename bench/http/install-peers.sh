#!/usr/bin/env bash
# Installs the benchmark's peers: the Debian packages (PHP-FPM with opcache;
# mod_lua comes with apache2), jinja2 for the system's python3 (the to-do
# application under mod_cgid), with `profile` valgrind, and the engine's own
# HTTP server: wasmtime-cli and wasm-tools from crates.io (cargo install into
# $CORVANE_BENCH_TOOLS, default ~/.cache/corvane-build/bench-tools, once) and the
# hello component it serves, made from peers/hello_wasi_http.wat with the WIT
# of the wasip2 crate into $CORVANE_BENCH_TOOLS/hello_wasi_http.wasm.
# What cannot be installed is said on standard error and its row is skipped.
# Usage: bench/http/install-peers.sh [profile] [packages]  (packages: only the
# Debian packages, not the engine's server)
# Only the benchmarks call this: make test never needs these packages.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
cache_home=${XDG_CACHE_HOME:-}
[ "${cache_home#/}" != "$cache_home" ] || cache_home=$HOME/.cache
TOOLS=${CORVANE_BENCH_TOOLS:-$cache_home/corvane-build/bench-tools}
# The server's version is the 48 line of the engine the library embeds.
WASMTIME_VERSION=48.0.8
WASM_TOOLS_VERSION=1.263.0
WASIP2_VERSION=1.0.4+wasi-0.2.12

PROFILE=0 SERVE=1
for arg in "$@"; do
  case $arg in
    profile) PROFILE=1 ;;
    packages) SERVE=0 ;;
    *) echo "usage: bench/http/install-peers.sh [profile] [packages]" >&2; exit 2 ;;
  esac
done

install_packages() {
  local packages=(php-fpm python3-jinja2) missing=() p sudo=""
  [ "$PROFILE" = 1 ] && packages+=(valgrind)
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "bench: installing ${missing[*]}" >&2
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# cargo_tool CRATE VERSION BINARY: $TOOLS/bin/BINARY at VERSION, built once.
cargo_tool() {
  local crate=$1 version=$2 binary=$TOOLS/bin/$3
  if [ -x "$binary" ] && "$binary" --version 2>/dev/null | grep -q " $version\b"; then return 0; fi
  command -v cargo >/dev/null || { echo "bench: cargo is missing, cannot build $crate" >&2; return 1; }
  echo "bench: cargo install $crate $version into $TOOLS (once; several minutes)" >&2
  mkdir -p "$TOOLS"
  CARGO_TARGET_DIR=$TOOLS/target cargo install --quiet --locked --force --root "$TOOLS" "$crate" \
    --version "=$version" >&2 || { echo "bench: cargo install $crate $version failed" >&2; return 1; }
  rm -rf "$TOOLS/target"
}

# The WIT directory of the wasip2 crate, fetched by cargo into its registry.
wasip2_wit() {
  local manifest=$TOOLS/wit-fetch/Cargo.toml
  mkdir -p "$TOOLS/wit-fetch/src"
  printf '[package]\nname = "wit-fetch"\nversion = "0.0.0"\nedition = "2021"\n[dependencies]\nwasip2 = "=%s"\n' \
    "$WASIP2_VERSION" > "$manifest"
  : > "$TOOLS/wit-fetch/src/lib.rs"
  cargo metadata --quiet --format-version 1 --manifest-path "$manifest" 2>/dev/null |
    python3 -c 'import json, os, sys
for p in json.load(sys.stdin)["packages"]:
    if p["name"] == "wasip2":
        print(os.path.join(os.path.dirname(p["manifest_path"]), "wit"))'
}

# The hello component for `wasmtime serve`.
install_serve() {
  cargo_tool wasmtime-cli "$WASMTIME_VERSION" wasmtime || return 1
  cargo_tool wasm-tools "$WASM_TOOLS_VERSION" wasm-tools || return 1
  local wit out=$TOOLS/hello_wasi_http.wasm
  wit=$(wasip2_wit) && [ -d "$wit/deps" ] || { echo "bench: the wasip2 crate's WIT could not be fetched" >&2; return 1; }
  "$TOOLS/bin/wasm-tools" component embed "$wit" --world wasi:http/proxy "$HERE/peers/hello_wasi_http.wat" \
    -o "$TOOLS/hello_wasi_http.core.wasm" &&
    "$TOOLS/bin/wasm-tools" component new "$TOOLS/hello_wasi_http.core.wasm" -o "$out.tmp" &&
    mv "$out.tmp" "$out" || { echo "bench: the hello component could not be made" >&2; return 1; }
}

status=0
install_packages || status=1
if [ "$SERVE" = 1 ]; then
  install_serve || echo "bench: the row of wasmtime serve will be skipped" >&2
fi
exit $status
