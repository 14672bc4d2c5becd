/*
 * Keeps callbacks in a fixed table, where a set `fire` marks a slot as taken and the slot's index
 * is the timer's id. The wait length and the run of due timers both rest on leftOf, so they agree
 * on what is due. Nothing here locks, so calls on one table must not overlap.
 */
#include "core/timer.h"

int timer_add(timer_table& t, void (*fire)(u32 now))
{
    for (int i = 0; i < TIMER_SLOTS; ++i)
        if (!t.slots[std::size_t(i)].fire) {
            t.slots[std::size_t(i)] = loop_timer{false, 0, 0, fire};
            return i;
        }
    return -1;
}

void timer_set(timer_table& t, int id, u32 now, u32 delay)
{
    loop_timer& s = t.slots[std::size_t(id)];
    s.armed = true;
    s.start = now;
    s.delay = delay;
}

void timer_cancel(timer_table& t, int id) { t.slots[std::size_t(id)].armed = false; }

namespace {
u32 leftOf(const loop_timer& s, u32 now)
{
    // Armed at 0xFFFFFFF0 with a delay of 50, at tick 0x10: `since` is 32 and 18 remain.
    const u32 since = now - s.start;  // modulo 2^32: holds across the wrap
    return since >= s.delay ? 0 : s.delay - since;
}
}  // namespace

int timer_nextIn(const timer_table& t, u32 now)
{
    int next = -1;
    for (const loop_timer& s : t.slots)
        if (s.armed) {
            const u32 left = leftOf(s, now);
            // Capped to stay a positive int, since -1 means that nothing is armed.
            if (next < 0 || left < u32(next))
                next = int(left > 0x7FFFFFFFu ? 0x7FFFFFFFu : left);
        }
    return next;
}

int timer_runDue(timer_table& t, u32 now)
{
    int ran = 0;
    for (loop_timer& s : t.slots)
        if (s.armed && leftOf(s, now) == 0) {
            // Cleared before the call, or it would undo the re-arming done inside `fire`.
            s.armed = false;
            s.fire(now);
            ++ran;
        }
    return ran;
}
