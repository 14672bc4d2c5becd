#!/bin/sh
# Installs the Debian packages the build, the tools and the tests need.
# Safe to run again: only missing packages are installed.
set -eu
packages="cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libedit-dev tshark libclang-rt-14-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "setup: installing$missing" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >&2 || true
$sudo apt-get install -y -qq --no-install-recommends $missing >&2
