// The tick count: the real clock, or a test clock.
#include "platform/clock.h"
#include "platform/platform_testing.h"

#include <atomic>

namespace {
std::atomic<bool> testClock{false};
std::atomic<u32> testNow{0};
std::atomic<u32> testReads{0};
}  // namespace

u32 sys_tick()
{
    if (testClock.load(std::memory_order_relaxed)) {
        // Counts the reads served by the test clock; reads of the real clock leave it as it is.
        testReads.fetch_add(1, std::memory_order_relaxed);
        return testNow.load(std::memory_order_relaxed);
    }
    return sys_clockMs();
}

u32 sys_elapsed(u32 now, u32 then)
{
    // Unsigned subtraction wraps: now = 5 and then = 0xFFFFFFFB give 10, and swapped they give d =
    // -10, again 10. Negating as u32 avoids overflow at the lowest i32.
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
u32 sys_tickReadsForTest() { return testReads.load(); }
