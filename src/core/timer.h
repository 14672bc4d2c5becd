// The loop's timers: a small table of deadlines on the tick counter, each
// with the function it runs when due. The loop waits until the nearest one
// (timer_nextIn) and then runs what is due (timer_runDue); a timer's
// function re-arms it for its next turn. Deadlines are kept as a start and
// a delay, so they hold across the tick count wrapping past 0xFFFFFFFF.
#pragma once
#include <array>

#include "platform/types.h"

struct loop_timer {
    bool armed = false;
    u32 start = 0;  // the tick it was armed on
    u32 delay = 0;  // milliseconds after start
    void (*fire)(u32 now) = nullptr;
};

constexpr int TIMER_SLOTS = 8;
struct timer_table {
    std::array<loop_timer, TIMER_SLOTS> slots;
};

// Takes a free slot for `fire`, unarmed; -1 when the table is full.
int timer_add(timer_table& t, void (*fire)(u32 now));
// Arms timer `id` to fire `delay` milliseconds after `now`.
void timer_set(timer_table& t, int id, u32 now, u32 delay);
// Disarms timer `id`.
void timer_cancel(timer_table& t, int id);
// Milliseconds from `now` to the nearest armed timer (0 when one is due),
// or -1 when none is armed: how long the loop may wait.
int timer_nextIn(const timer_table& t, u32 now);
// Runs every timer due at `now`, in slot order, each disarmed before its
// function runs. Returns how many ran.
int timer_runDue(timer_table& t, u32 now);
