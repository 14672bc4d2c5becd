// The monotonic clock from CLOCK_MONOTONIC.
#include <ctime>

#include "platform/clock.h"

u32 sys_clockMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying; the final cast keeps the low 32 bits, wrapping after
    // about 49.7 days.
    return u32(u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u);
}

u64 sys_micros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000u + u64(ts.tv_nsec) / 1000u;
}
