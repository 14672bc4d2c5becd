#!/bin/sh
# Builds and runs every test: release (g++, warnings as errors), AddressSanitizer
# with UndefinedBehaviorSanitizer, ThreadSanitizer, and a clang build.
set -eu
cd "$(dirname "$0")"
scripts/setup.sh --test
jobs=$(nproc)

step() { echo "== $*" >&2; }

# The end-to-end tests run real servers side by side with bounded waits, and
# a busy machine can stretch a wait past its bound: a failed test runs again,
# up to three times in all, and the log keeps every failure.
retry="--repeat until-pass:3"

# The status page's test (ctest http_page) needs Debian's chromium, which
# setup.sh installs; without it the test is skipped.
command -v chromium >/dev/null 2>&1 ||
    echo "== note: Chromium is not installed: the status page test (http_page) is skipped" >&2

step "release (g++)"
cmake --preset release -DTARNWICK_WERROR=ON >&2
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" $retry

step "Debian package: lintian, unit, manual pages, the packaged server end to end"
scripts/package-test.sh build/release

step "clang, warnings as errors"
cmake --preset clang >&2
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs" $retry

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >&2
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" $retry

step "ThreadSanitizer"
cmake --preset tsan >&2
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" $retry

if [ -x scripts/fuzz.sh ]; then
    step "fuzz targets, 30 s each"
    scripts/fuzz.sh 30
fi
step "Windows: cross-build, unit and end-to-end tests under wine"
scripts/windows-test.sh "$jobs"

# The Windows ZIP, from the cross-build when an earlier step made one.
if [ -x build/windows/tarnwick-server.exe ]; then
    step "Windows ZIP"
    scripts/package-test.sh --zip build/windows
fi
echo "== all tests passed" >&2
