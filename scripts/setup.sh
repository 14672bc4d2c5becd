#!/bin/sh
# Installs the Debian packages the project needs. Safe to run again: only
# missing packages are installed.
#   scripts/setup.sh          what ./run.sh needs: the server and the tools
#   scripts/setup.sh --test   that, plus what ./test.sh adds: clang, the test
#                             and benchmark libraries, tshark, sanitizer runtimes,
#                             the Windows cross-compiler and wine
#   scripts/setup.sh --windows  that of the first, plus the Windows
#                             cross-compiler (cmake --preset windows) and the
#                             whole HTTP library header it compiles
#                             (scripts/httplib-source.sh)
set -eu
usage() { echo "usage: $0 [--test] [--windows]" >&2; exit 2; }
withTests=0
withWindows=0
for arg in "$@"; do
    case $arg in
        --test) withTests=1 ;;
        --windows) withWindows=1 ;;
        *) usage ;;
    esac
done

# Server and tools.
packages="cmake ninja-build g++ pkg-config libstb-dev libedit-dev libcpp-httplib-dev"
# The PostgreSQL account store (--store postgresql://...) links libpq.
packages="$packages libpq-dev"
# The manual pages that cmake --install puts beside the programs.
packages="$packages scdoc"
# Tests, benchmarks, fuzzing and the dissector's tests.
testPackages="clang libgtest-dev libgmock-dev libbenchmark-dev tshark"
# The fault injection of the fdatasync-delay probe (bench/fsync-delay.sh).
testPackages="$testPackages strace"
# The Debian package and its checks: shlibdeps, lintian, the manual pages
# rendered, the unit's verification.
testPackages="$testPackages dpkg-dev file lintian man-db systemd"
# The HTTP endpoint's tests: the Prometheus text parser, headless Chromium.
testPackages="$testPackages python3-prometheus-client chromium"
# The PostgreSQL store's tests and benchmarks start a real server in a
# temporary directory (scripts/pg-instance.sh).
testPackages="$testPackages postgresql"
# The Windows build: mingw-w64 with POSIX threads (std::thread needs them);
# its tests run under wine64.
windowsPackages="g++-mingw-w64-x86-64-posix dpkg-dev"
testPackages="$testPackages $windowsPackages wine64"
# The cluster test bed (tests/cluster): hosts in network namespaces on a
# bridge, partitions with nftables, delay and jitter with vde_switch and
# wirefilter.
testPackages="$testPackages iproute2 nftables vde2"

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt="$sudo apt-get -o DPkg::Lock::Timeout=600"
updated=0
update() {
    [ "$updated" -eq 1 ] && return 0
    $apt update -qq >&2 || true
    updated=1
}

missingOf() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
    done
}

install() {
    missing=$(missingOf "$@")
    [ -z "$missing" ] && return 0
    echo "setup: installing$missing" >&2
    update
    # shellcheck disable=SC2086
    $apt install -y -qq --no-install-recommends $missing >&2
}

# clang's sanitizer and fuzzer runtimes come in a package named after its
# major version (libclang-rt-14-dev on Debian 12); take the one that matches
# the clang installed, or the release's unversioned package where it has one.
clangRuntime() {
    major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    if [ -n "$major" ] && apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then
        echo "libclang-rt-$major-dev"
    elif apt-cache show libclang-rt-dev >/dev/null 2>&1; then
        echo libclang-rt-dev
    fi
}

# shellcheck disable=SC2086
install $packages
if [ "$withWindows" -eq 1 ]; then
    # shellcheck disable=SC2086
    install $windowsPackages
fi
if [ "$withTests" -eq 1 ]; then
    # shellcheck disable=SC2086
    install $testPackages
    runtime=$(clangRuntime)
    if [ -z "$runtime" ]; then
        update
        runtime=$(clangRuntime)
    fi
    if [ -n "$runtime" ]; then
        install "$runtime"
    else
        echo "setup: no clang runtime package found; the fuzz step will be skipped" >&2
    fi
fi
# The Windows build compiles the HTTP library from Debian's source package.
if [ "$withWindows" -eq 1 ] || [ "$withTests" -eq 1 ]; then
    "$(dirname "$0")/httplib-source.sh"
fi
