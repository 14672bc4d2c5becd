// The 32-bit millisecond tick count. Real time comes from the monotonic clock;
// tests switch to a test clock that they set and advance by hand.
#pragma once
#include "platform/types.h"

u32 sys_tick();
// The real clock alone: milliseconds of the monotonic clock, wrapping at 32
// bits.
u32 sys_clockMs();

// Milliseconds since tick count `then`, as the absolute value of the signed
// 32-bit difference, so it stays right across the wrap of the counter.
u32 sys_elapsed(u32 now, u32 then);

void sys_tickUseTestClock(u32 start);
void sys_tickSet(u32 now);
void sys_tickAdvance(u32 ms);
void sys_tickUseRealClock();

// Microseconds of the monotonic clock, never the test clock: for measuring
// what work costs, not for any rule of the game.
u64 sys_micros();
