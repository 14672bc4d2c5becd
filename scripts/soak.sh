#!/bin/sh
# The long versions of the hardening tests, for about SECONDS in all
# (default 600): every fuzz target for a share of the time, then the flood,
# crash-safety and race tests repeated until the rest of the time is used.
# Builds the release and ThreadSanitizer presets first. Exits non-zero on the
# first failure.
set -eu
cd "$(dirname "$0")/.."
total=${1:-600}
fuzz=$((total / 2 / 5))  # five fuzz targets share half the time
[ "$fuzz" -ge 1 ] || fuzz=1

cmake --preset release >&2 && cmake --build --preset release >&2
cmake --preset tsan >&2 && cmake --build --preset tsan >&2

echo "== fuzzing, ${fuzz} s per target" >&2
scripts/fuzz.sh "$fuzz"

end=$(( $(date +%s) + total / 2 ))
round=0
while [ "$(date +%s)" -lt "$end" ]; do
    round=$((round + 1))
    echo "== hardening round $round" >&2
    TARNWICK_FLOOD_SCALE=5 build/release/tests/tarnwick-tests-hardening \
        --gtest_shuffle --gtest_random_seed="$round" >&2
    build/tsan/tests/tarnwick-tests-hardening --gtest_filter='HardeningRace*' >&2
    build/tsan/tests/tarnwick-tests-e2e --gtest_filter='E2eNet*:Console*' >&2
    build/tsan/tests/tarnwick-tests-server --gtest_filter='Console*' >&2
done
echo "== soak passed: $round rounds" >&2
