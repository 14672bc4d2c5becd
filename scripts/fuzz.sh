#!/bin/sh
# Builds the libFuzzer targets (clang, -fsanitize=fuzzer,address,undefined)
# into build/fuzz and runs each for SECONDS (default 30). Exits non-zero when
# a target crashes, leaks or trips a sanitizer; the input that did it is kept
# in build/fuzz/artifacts/<target>/. Exits 0 with a note when libFuzzer is not
# available. FUZZ_TARGETS="datagram map" runs only those; FUZZ_JOBS runs that
# many fuzzing processes per target.
set -eu
seconds=${1:-30}
case $seconds in ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets=${FUZZ_TARGETS:-"datagram userdb map config console"}
jobs=${FUZZ_JOBS:-1}
fork=
[ "$jobs" -gt 1 ] && fork="-fork=$jobs"
cxx=${FUZZ_CXX:-clang++}

# libFuzzer ships with clang's runtime libraries; without them there is
# nothing to run.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe/p.cpp"
if ! command -v "$cxx" >/dev/null 2>&1 ||
   ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
    echo "fuzz: libFuzzer is not available ($cxx -fsanitize=fuzzer failed); nothing fuzzed" >&2
    exit 0
fi

gen=
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
cmake -S "$root/fuzz" -B "$build" $gen -DCMAKE_CXX_COMPILER="$cxx" >&2
cmake --build "$build" -j"$(nproc)" >&2

status=0
for t in $targets; do
    bin=$build/fuzz_$t
    [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; status=1; continue; }
    work=$build/corpus/$t
    art=$build/artifacts/$t
    mkdir -p "$work" "$art"
    seeds=$root/fuzz/corpus/$t
    [ -d "$seeds" ] || seeds=
    echo "fuzz: $t for ${seconds}s" >&2
    # New inputs go to the work corpus; the committed seeds are only read.
    if (cd "$art" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=4096 -print_final_stats=1 -artifact_prefix="$art/" \
            $fork "$work" $seeds >"$build/$t.log" 2>&1); then
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$build/$t.log" | tail -3 >&2
    else
        echo "fuzz: $t FAILED; see $build/$t.log and $art" >&2
        tail -40 "$build/$t.log" >&2
        status=1
    fi
done
exit $status
