#!/bin/sh
# Cross-builds the windows preset and tests it under wine: the unit tests
# (ctest in build/windows, one wine process) and the end-to-end tests of the
# Linux test binary in build/release, which must be built already, driving
# tarnwick-server.exe and the .exe tools through TARNWICK_RUNNER.
#   scripts/windows-test.sh [JOBS]
# The JUnit files of both runs go to $TARNWICK_RESULTS (test.sh's table),
# else to build/windows/test-results.
set -eu
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
. scripts/ctest-junit.sh
results=${TARNWICK_RESULTS:-$PWD/build/windows/test-results}
mkdir -p "$results"
rm -f "$results"/windows-http-*.xml "$results/windows-unit-cases.xml"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -x "$wine" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    echo "windows-test: mingw-w64 or wine64 is missing (scripts/setup.sh --test installs them)" >&2
    exit 1
fi
[ -x build/release/tests/tarnwick-tests-e2e ] || { echo "windows-test: build the release preset first" >&2; exit 1; }

scripts/httplib-source.sh
cmake --preset windows -DTARNWICK_WERROR=ON >&2
cmake --build --preset windows -j "$jobs"

# A prefix of its own inside the build folder, no debug chatter, no offers to
# install Mono or Gecko; one wine server kept for every run (starting one per
# process is what makes wine slow).
WINEPREFIX="$PWD/build/windows/wine"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
mkdir -p "$WINEPREFIX"
# The wine server's own chatter (a dump of what it still held when it
# stops) goes to a log in the prefix, not after the tests' results.
"$wineserver" -p 2>>"$WINEPREFIX/wineserver.log"
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# The first process of a wine server starts the prefix's services (and makes
# the prefix when it is new) by itself; a wineboot -i on top of that starts a
# second service manager, and the two then answer the service test's
# requests by turns.
"$wine" cmd.exe /c exit >/dev/null 2>&1 || true

# Every part runs even when one before it failed; the exit status says.
status=0
echo "== Windows: unit tests under wine" >&2
run_ctest "$results/windows-unit.xml" --preset windows || status=1
cp build/windows/tests/windows-unit-cases.xml "$results/" 2>/dev/null || true

# The suites that start the server or the tools; each case that needs what
# only Linux has skips with its reason.
suites="AdminSocketLoad|ConsoleTest|E2eNet|ServerFlagsTest|StartupTest|DatabaseTest|AdminSocketTest|StoreTest"
suites="$suites|HardeningCrashTest|HardeningFloodTest|HardeningMemoryTest|ServerNotify|ClientToolTest|DbToolTest"
suites="$suites|WiresharkDissector|WorldRound|HeldSessions|DbDatTest|OperatorTerminalTest|JournalTest"
suites="$suites|OperatorLinesTest|StallTest|ToolsAlikeTest|MapToolTest|WindowsService|TerminalOutput"
echo "== Windows: end-to-end tests against tarnwick-server.exe under wine" >&2
TARNWICK_RUNNER="$wine" \
TARNWICK_SERVER="$PWD/build/windows/tarnwick-server.exe" \
TARNWICK_WINDOWS_TOOLS="$PWD/build/windows" \
    run_ctest "$results/windows-e2e.xml" --test-dir build/release -j 2 --output-on-failure -R "^($suites)\\." || status=1

# The HTTP endpoint of tarnwick-server.exe, by the Linux suite's Python tests
# of its metrics and of hostile clients (the Linux client registers and logs
# in: a Windows command line cannot carry every byte of a name). Each runs
# once; every case's outcome goes to a JUnit file of its own for test.sh's
# table, where a skipped case (exit status 77) shows with its reason.
echo "== Windows: the HTTP endpoint under wine" >&2
for test in metrics hostile; do
    rc=0
    TARNWICK_RUNNER="$wine" \
    TARNWICK_SERVER="$PWD/build/windows/tarnwick-server.exe" \
    TARNWICK_CLIENT="$PWD/build/release/tarnwick-client" \
    TARNWICK_JUNIT="$results/windows-http-$test.xml" \
        /usr/bin/python3 "tests/http/${test}_test.py" || rc=$?
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || status=1
done
exit $status
