// The monotonic clock from the performance counter: milliseconds since boot,
// like GetTickCount but without its 10 to 16 ms steps.
#include <windows.h>

#include "platform/clock.h"

namespace {
u64 counterNow(u64 perSecond)
{
    static const u64 frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return u64(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    u64 ticks = u64(c.QuadPart);
    // Whole seconds and the remainder apart, so the product cannot overflow.
    return ticks / frequency * perSecond + ticks % frequency * perSecond / frequency;
}
}  // namespace

u32 sys_clockMs() { return u32(counterNow(1000)); }

u64 sys_micros() { return counterNow(1000000); }
