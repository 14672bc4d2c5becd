// The ring of samples and the worker that fills it.
#include "server/history.h"

#include <array>
#include <chrono>
#include <mutex>

#include "accounts/user.h"
#include "core/owner.h"
#include "core/metrics.h"
#include "core/worker.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "server/json.h"
#include "server/server_testing.h"

namespace {

// The counters as the last sample read them.
struct reading {
    // Intervals are measured on this clock, so setting the wall clock does not distort them.
    u64 steadyMicros = 0;
    u64 passes = 0, passMicros = 0, received = 0;
    std::array<u64, METRICS_PASS_BUCKET_COUNT> buckets{};
    bool taken = false;
};

std::mutex ringLock;  // a leaf, never held across I/O or a job on the loop
std::array<history_sample, HISTORY_SAMPLES> ring;
// `next` is the slot to write; `count` stops growing at HISTORY_SAMPLES, after which each sample
// replaces the oldest.
int next = 0, count = 0;
reading last;  // under ringLock

// Each counter is read on its own, so the figures of one reading need not belong to exactly the
// same moment.
reading readCounters(u64 steadyMicros)
{
    reading r;
    r.steadyMicros = steadyMicros;
    r.passes = metrics_read(metrics.passes);
    r.passMicros = metrics_read(metrics.passMicros);
    r.received = metrics_read(metrics.datagramsReceived);
    for (int i = 0; i < METRICS_PASS_BUCKET_COUNT; ++i)
        r.buckets[std::size_t(i)] = metrics_read(metrics.passBuckets[i]);
    r.taken = true;
    return r;
}

// Counts in a job on the world's owner and waits for the result, so it must not be called with
// ringLock held.
u64 onlineNow()
{
    return world_run([] {
        u64 n = 0;
        for (const user* u : user_onlineList())
            n += (u->flags & USER_ONLINE) != 0;
        return n;
    });
}

u64 unixMillis()
{
    using namespace std::chrono;
    return u64(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

worker& sampler = *new worker;

}  // namespace

void history_take(u64 unixMs, u64 steadyMicros, u64 online)
{
    const reading now = readCounters(steadyMicros);
    std::lock_guard<std::mutex> lock(ringLock);
    history_sample s{unixMs, 0, online, 0, 0, 0, 0};
    // The counters are running totals, so the first sample, with nothing to subtract, keeps zeros
    // for its interval figures.
    if (last.taken) {
        s.intervalMs = u32((now.steadyMicros - last.steadyMicros) / 1000);
        s.passes = now.passes - last.passes;
        s.passMeanUs = s.passes ? (now.passMicros - last.passMicros) / s.passes : 0;
        u64 inBuckets = 0;
        for (int i = 0; i < METRICS_PASS_BUCKET_COUNT; ++i) {
            const u64 d = now.buckets[std::size_t(i)] - last.buckets[std::size_t(i)];
            inBuckets += d;
            // Later buckets overwrite earlier ones, so the last one that grew decides: growth of
            // 5, 0 and 2 in the first three leaves the third's bound. This needs bounds in
            // ascending order and each pass counted in one bucket.
            if (d)
                s.passSlowestUs = METRICS_PASS_BUCKETS[i];
        }
        // With 8 passes but only 7 found in buckets, one was slower than the last bound.
        if (s.passes > inBuckets)  // a pass beyond the last bucket
            s.passSlowestUs = -1;
        s.received = now.received - last.received;
    }
    last = now;
    ring[std::size_t(next)] = s;
    next = (next + 1) % HISTORY_SAMPLES;
    if (count < HISTORY_SAMPLES)
        ++count;
}

void history_start()
{
    worker_start(sampler, "history", [] {
        history_take(unixMillis(), sys_micros(), onlineNow());
        // Asked for only after the sample is taken, so the real spacing can exceed
        // HISTORY_INTERVAL_MS; each sample carries its measured interval.
        worker_kickAfter(sampler, int(HISTORY_INTERVAL_MS));
    });
    worker_kick(sampler);
}

std::string history_json()
{
    std::array<history_sample, HISTORY_SAMPLES> copy;
    int n;
    int first;
    {
        // Only the copy is made under the lock; the text is built after it, so a slow format does
        // not hold up the sampler.
        std::lock_guard<std::mutex> lock(ringLock);
        copy = ring;
        n = count;
        // The added HISTORY_SAMPLES keeps the remainder from going negative: with `next` 5, a
        // count of 5 starts at slot 0 and a full ring of 360 at slot 5.
        first = (next - count + HISTORY_SAMPLES) % HISTORY_SAMPLES;
    }
    std::string out = "{";
    json_field(out, "intervalMs", u64(HISTORY_INTERVAL_MS));
    json_key(out, "samples");
    out += "[";
    for (int i = 0; i < n; ++i) {
        const history_sample& s = copy[std::size_t((first + i) % HISTORY_SAMPLES)];
        json_next(out);
        out += "{";
        json_field(out, "timeMs", s.unixMs);
        json_field(out, "intervalMs", u64(s.intervalMs));
        json_field(out, "online", s.online);
        json_field(out, "passes", s.passes);
        json_field(out, "passMeanUs", s.passMeanUs);
        json_field(out, "passSlowestUs", s.passSlowestUs);
        json_field(out, "received", s.received);
        out += "}";
    }
    out += "]}";
    return out;
}

void history_resetForTest()
{
    std::lock_guard<std::mutex> lock(ringLock);
    // Old samples stay in the array, but a count of 0 hides them.
    next = count = 0;
    last = reading{};
}
