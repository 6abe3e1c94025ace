#!/bin/sh
# Installs the Debian packages the build needs, when they are missing.
set -eu
packages="cmake ninja-build g++ binutils libgtest-dev libunicorn-dev libzydis-dev libpng-dev libslirp-dev pkg-config seabios gdb"
[ "${1:-}" = "--bench" ] && packages="$packages libbenchmark-dev"
[ "${1:-}" = "--clang" ] && packages="$packages clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "setup: installing$missing"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
