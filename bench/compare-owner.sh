#!/bin/sh
# Runs a reference build and this one alternately under the same drivers:
# the in-process figures of tarnwick-bench-micro (a pass's build at 10,000
# online, one user info request, 1,000,000 accounts saved, loaded,
# registered and logged in) and the real servers under this build's
# tarnwick-bench-load (replies/s, the tick at 10,000 online with the network
# thread's CPU per pass, idle cost, 100 online against a bare send loop,
# 1,000,000 accounts: start-up, save, registrations and logins), then the
# two-core probe at 6,000 online.
#   bench/compare-owner.sh REF_BUILD NEW_BUILD [RUNS] [TWO_CORE_RUNS] [OUT]
# REF_BUILD and NEW_BUILD are Release build folders (tarnwick-server and
# bench/tarnwick-bench-micro in each). Every figure goes to OUT (default
# /tmp/tarnwick-compare-owner), one file a run, named after its side. The
# two-core runs put the server on SERVER_CPUS (default 0,1) and the load on
# CLIENT_CPUS (default 2-14); PROBE_CPU, when set, gives the probe a CPU of
# its own (keep it out of CLIENT_CPUS).
set -eu
ref=$1
new=$2
runs=${3:-3}
probes=${4:-10}
out=${5:-/tmp/tarnwick-compare-owner}
mkdir -p "$out"
load="$new/bench/tarnwick-bench-load"
micro_filter='BM_TickPassBuildOnly|BM_UserInfoRequest|BM_Register1M|BM_Login1M|BM_Save1M|BM_Load1M'
i=1
while [ "$i" -le "$runs" ]; do
    # The order alternates from one run to the next.
    if [ $((i % 2)) -eq 1 ]; then sides="ref new"; else sides="new ref"; fi
    for side in $sides; do
        if [ "$side" = ref ]; then dir=$ref; else dir=$new; fi
        echo "run $i: $side micro" >&2
        "$dir/bench/tarnwick-bench-micro" --benchmark_filter="$micro_filter" \
            >"$out/micro-$side-$i.txt" 2>&1 || true
        echo "run $i: $side load" >&2
        "$load" --server "$dir/tarnwick-server" --phases throughput,tick,idle,idleloop,accounts \
            --tick-users 10000 >"$out/load-$side-$i.txt" 2>"$out/load-$side-$i.err" || true
    done
    i=$((i + 1))
done
i=1
while [ "$i" -le "$probes" ]; do
    for side in new ref; do
        if [ "$side" = ref ]; then dir=$ref; else dir=$new; fi
        echo "two cores $i: $side" >&2
        "$load" --server "$dir/tarnwick-server" --phases tick --tick-users 6000 --server-cpus "${SERVER_CPUS:-0,1}" \
            --client-cpus "${CLIENT_CPUS:-2-14}" ${PROBE_CPU:+--probe-cpu "$PROBE_CPU"} \
            >"$out/two-$side-$i.txt" 2>"$out/two-$side-$i.err" || true
    done
    i=$((i + 1))
done
