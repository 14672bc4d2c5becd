// Millisecond tick count from CLOCK_MONOTONIC, or a test clock.
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> testClock{false};
std::atomic<u32> testNow{0};
}  // namespace

u32 sys_tick()
{
    if (testClock.load(std::memory_order_relaxed))
        return testNow.load(std::memory_order_relaxed);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u32(u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u);
}

u32 sys_elapsed(u32 now, u32 then)
{
    i32 d = i32(now - then);
    return d < 0 ? u32(0) - u32(d) : u32(d);
}

void sys_tickUseTestClock(u32 start)
{
    testNow = start;
    testClock = true;
}

void sys_tickSet(u32 now) { testNow = now; }
void sys_tickAdvance(u32 ms) { testNow += ms; }
void sys_tickUseRealClock() { testClock = false; }

u64 sys_micros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000u + u64(ts.tv_nsec) / 1000u;
}
