// The counters every area increments.
#include "core/metrics.h"
#include "core/core_testing.h"

#include <chrono>

// Static storage starts every counter at zero, before any thread can count or read.
metrics_record metrics;

u64 metrics_unixMillis()
{
    using namespace std::chrono;
    // system_clock follows the machine's time, so a later call can return a smaller value when the
    // clock is set back.
    return u64(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void metrics_passDone(u64 micros)
{
    metrics_bump(metrics.passes);
    metrics_bump(metrics.passMicros, micros);
    // The first bound not below `micros` takes the pass: 300 goes to index 2 (bound 500). A pass
    // over 100000 lands in no bucket and shows only in `passes` and `passMicros`.
    for (int i = 0; i < METRICS_PASS_BUCKET_COUNT; ++i)
        if (micros <= METRICS_PASS_BUCKETS[i]) {
            metrics_bump(metrics.passBuckets[i]);
            return;
        }
}

void metrics_saveDone(bool ok, u64 micros)
{
    (ok ? metrics.savesOk : metrics.savesFailed).fetch_add(1, std::memory_order_relaxed);
    metrics.lastSaveMicros.store(micros, std::memory_order_relaxed);
    // Stamped for failed saves too, so this alone does not tell that a save succeeded.
    metrics.lastSaveUnixMs.store(metrics_unixMillis(), std::memory_order_relaxed);
}

// Zeroes field by field: a counter added to metrics_record needs its line here, or its value
// carries over into the next test.
void metrics_resetForTest()
{
    auto zero = [](metrics_counter& c) { c.store(0, std::memory_order_relaxed); };
    zero(metrics.datagramsReceived);
    for (auto& c : metrics.dropped)
        zero(c);
    zero(metrics.datagramsSent);
    zero(metrics.sendFailures);
    zero(metrics.passes);
    for (auto& c : metrics.passBuckets)
        zero(c);
    zero(metrics.passMicros);
    zero(metrics.heldSessions);
    for (auto& c : metrics.replies)
        zero(c);
    zero(metrics.lockouts);
    zero(metrics.registrationsDropped);
    for (auto& c : metrics.httpRefused)
        zero(c);
    zero(metrics.savesOk);
    zero(metrics.savesFailed);
    zero(metrics.lastSaveMicros);
    zero(metrics.lastSaveUnixMs);
}
