// The last hour of the server in small figures, for the status page's plots:
// every HISTORY_INTERVAL_MS a sample of the players online and, over the
// interval, the passes' durations and the datagrams received, read from the
// counters the metrics keep. The samples live in a ring in memory.
#pragma once
#include <string>

#include "platform/types.h"

constexpr int HISTORY_SAMPLES = 360;          // an hour
constexpr u32 HISTORY_INTERVAL_MS = 10000;

struct history_sample {
    u64 unixMs;         // when it was taken
    u32 intervalMs;     // since the sample before (0 for the first)
    u64 online;         // users logged in then
    u64 passes;         // passes of the world tick in the interval
    u64 passMeanUs;     // their mean duration
    i64 passSlowestUs;  // the bound of the histogram bucket of the slowest; -1 beyond the last bucket
    u64 received;       // datagrams received in the interval
};

// Takes one sample at `unixMs`, `steadyMicros` on a steady clock, with
// `online` users logged in; the counters come from the metrics.
void history_take(u64 unixMs, u64 steadyMicros, u64 online);

// Starts the worker that takes a sample now and every HISTORY_INTERVAL_MS.
void history_start();

// {"intervalMs":...,"samples":[{"timeMs":..., ...}, ...]}, oldest first.
std::string history_json();
