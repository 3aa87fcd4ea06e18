#!/usr/bin/env bash
# Installs the Debian packages of the benchmark's peer rows (PHP-FPM with
# opcache; mod_lua comes with apache2), jinja2 for the system's python3 (the
# to-do application under mod_cgid) and, with PROFILE=1, valgrind.
# Only the benchmarks call this: make test never needs these packages.
set -euo pipefail

packages=(php-fpm python3-jinja2)
[ "${1:-}" = profile ] && packages+=(valgrind)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bench: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
