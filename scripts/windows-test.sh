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
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -x "$wine" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    echo "windows-test: mingw-w64 or wine64 is missing (scripts/setup.sh --test installs them)" >&2
    exit 1
fi
[ -x build/release/tests/tarnwick-tests ] || { echo "windows-test: build the release preset first" >&2; exit 1; }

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
"$wine" wineboot -i >/dev/null 2>&1 || true

echo "== Windows: unit tests under wine" >&2
run_ctest "$results/windows-unit.xml" --preset windows

# The suites that start the server or the tools; each case that needs what
# only Linux has skips with its reason.
suites="AdminSocketLoad|ConsoleTest|E2eNet|ServerFlagsTest|StartupTest|DatabaseTest|AdminSocketTest|StoreTest"
suites="$suites|HardeningCrashTest|HardeningFloodTest|HardeningMemoryTest|ServerNotify|ClientToolTest|DbToolTest"
suites="$suites|WiresharkDissector|WorldRound|HeldSessions|DbDatTest|OperatorTerminalTest|JournalTest"
suites="$suites|OperatorLinesTest|StallTest|ToolsAlikeTest"
echo "== Windows: end-to-end tests against tarnwick-server.exe under wine" >&2
TARNWICK_RUNNER="$wine" \
TARNWICK_SERVER="$PWD/build/windows/tarnwick-server.exe" \
TARNWICK_WINDOWS_TOOLS="$PWD/build/windows" \
    run_ctest "$results/windows-e2e.xml" --test-dir build/release -j 2 --output-on-failure -R "^($suites)\\."
