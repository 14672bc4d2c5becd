#!/bin/sh
# Builds and runs every test: release (g++, warnings as errors), the Debian
# package, clang, AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, the fuzz targets and the Windows cross-build under wine;
# then one table: each stage, its time, tests passed, skipped (with reasons)
# and failed. Every stage runs even when one before it failed; the exit status
# is 1 when anything failed.
set -eu
cd "$(dirname "$0")"
scripts/setup.sh --test
jobs=${TARNWICK_JOBS:-$(nproc)}  # TARNWICK_JOBS: fewer on a shared machine
. scripts/ctest-junit.sh

results=$PWD/build/test-results
rm -rf "$results"
mkdir -p "$results"
: >"$results/stages"

# stage NAME JUNIT... -- COMMAND...: runs COMMAND, timed, and notes its
# outcome and its JUnit files for the table.
stage() {
    name=$1
    shift
    files=""
    while [ "$1" != "--" ]; do
        files="$files	$1"
        shift
    done
    shift
    echo "== $name" >&2
    start=$(date +%s)
    status=0
    ("$@") || status=$?
    printf '%s\t%s\t%s%s\n' "$name" "$(($(date +%s) - start))" "$status" "$files" >>"$results/stages"
}

# The tests named in tests/stress.txt (timing that depends on the machine)
# run in a stage of their own after release's, shown in the table but not
# gating; every other test gates, on its first run.
stress=$(sed -n 's/^\([^#[:space:]][^[:space:]]*\).*/\1/p' tests/stress.txt | paste -sd '|' -)
ungated=${stress:+-E ^($stress)\$}

# A build and its tests (the exit status of a stage is tested, so `set -e`
# does not hold inside it: each step says so itself).
ctest_preset() {
    cmake --preset "$1" ${2:-} >&2 || return 1
    cmake --build --preset "$1" -j "$jobs" || return 1
    run_ctest "$results/$1.xml" --preset "$1" -j "$jobs" $ungated
}

# The status page's test (ctest http_page) needs Debian's chromium, which
# setup.sh installs; without it the test is skipped with that reason.
command -v chromium >/dev/null 2>&1 ||
    echo "== note: Chromium is not installed: the status page test (http_page) is skipped" >&2

stage "release (g++, warnings as errors)" "$results/release.xml" -- ctest_preset release -DTARNWICK_WERROR=ON
if [ -n "$stress" ]; then
    stage "stress (not gating): tests/stress.txt" "$results/stress.xml" -- \
        run_ctest "$results/stress.xml" --preset release -j "$jobs" -R "^($stress)\$"
fi
stage "Debian package" -- scripts/package-test.sh build/release
stage "clang, warnings as errors" "$results/clang.xml" -- ctest_preset clang
stage "AddressSanitizer + UBSan" "$results/asan.xml" -- ctest_preset asan
stage "ThreadSanitizer" "$results/tsan.xml" -- ctest_preset tsan
if [ -x scripts/fuzz.sh ]; then
    stage "fuzz targets, 30 s each" -- scripts/fuzz.sh 30
fi
stage "Windows under wine" "$results/windows-unit-cases.xml" "$results/windows-e2e.xml" \
    "$results/windows-http-metrics.xml" "$results/windows-http-hostile.xml" -- \
    env TARNWICK_RESULTS="$results" scripts/windows-test.sh "$jobs"
# The Windows ZIP, from the cross-build when the stage before made one.
if [ -x build/windows/tarnwick-server.exe ]; then
    stage "Windows ZIP" -- scripts/package-test.sh --zip build/windows
fi

status=0
scripts/test-table.py "$results" >"$results/summary.txt" || status=1
cat "$results/summary.txt" >&2
exit $status
