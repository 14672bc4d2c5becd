// The loop's timer table: the wait until the nearest timer, due timers run
// in slot order and re-armed by their own function, deadlines across the
// tick count wrapping past 0xFFFFFFFF.
#include "core/timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
std::vector<std::pair<char, u32>> fired;
timer_table* table = nullptr;
int sweep = -1, report = -1, pass = -1;

// Periodic timers like the loop's: each re-arms itself from when it ran.
void onSweep(u32 now)
{
    fired.push_back({'s', now});
    timer_set(*table, sweep, now, 1000);
}
void onReport(u32 now)
{
    fired.push_back({'r', now});
    timer_set(*table, report, now, 1000);
}
void onPass(u32 now)
{
    fired.push_back({'p', now});
    timer_set(*table, pass, now, 100);
}
}  // namespace

TEST(Timer, WaitsUntilTheNearestAndRunsWhatIsDueAcrossTheWrap)
{
    struct Case {
        u32 start;
    } cases[] = {{0}, {0xFFFFFFFFu - 150}, {0xFFFFFFFFu - 1000}, {0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        timer_table t;
        table = &t;
        fired.clear();
        EXPECT_EQ(timer_nextIn(t, c.start), -1);  // nothing armed: no deadline
        sweep = timer_add(t, onSweep);
        report = timer_add(t, onReport);
        pass = timer_add(t, onPass);
        EXPECT_EQ(timer_nextIn(t, c.start), -1);  // added, not armed yet
        timer_set(t, sweep, c.start, 1000);
        timer_set(t, report, c.start, 1500);
        timer_set(t, pass, c.start, 100);
        EXPECT_EQ(timer_nextIn(t, c.start), 100);
        EXPECT_EQ(timer_nextIn(t, c.start + 40), 60);
        // Step the test clock by the wait the table gives, as the loop does.
        u32 now = c.start;
        while (now - c.start < 2500) {
            int wait = timer_nextIn(t, now);
            ASSERT_GE(wait, 0);
            now += u32(wait);
            EXPECT_GE(timer_runDue(t, now), 1);
        }
        std::vector<std::pair<char, u32>> sweeps, reports;
        int passes = 0;
        for (auto& f : fired) {
            if (f.first == 's')
                sweeps.push_back(f);
            else if (f.first == 'r')
                reports.push_back(f);
            else
                ++passes;
        }
        ASSERT_EQ(sweeps.size(), 2u);
        EXPECT_EQ(sweeps[0].second, c.start + 1000);
        EXPECT_EQ(sweeps[1].second, c.start + 2000);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].second, c.start + 1500);
        EXPECT_EQ(reports[1].second, c.start + 2500);
        EXPECT_EQ(passes, 25);
    }
}

TEST(Timer, ADueTimerRunsOnceUntilArmedAgainAndCancelDisarms)
{
    timer_table t;
    table = &t;
    fired.clear();
    int once = timer_add(t, [](u32 now) { fired.push_back({'o', now}); });
    int other = timer_add(t, [](u32 now) { fired.push_back({'x', now}); });
    ASSERT_GE(once, 0);
    timer_set(t, once, 0xFFFFFFF0u, 0x20);  // due at 0x10, past the wrap
    timer_set(t, other, 0xFFFFFFF0u, 5);
    timer_cancel(t, other);
    EXPECT_EQ(timer_runDue(t, 0x0F), 0);
    EXPECT_EQ(timer_nextIn(t, 0x0F), 1);
    EXPECT_EQ(timer_runDue(t, 0x30), 1);  // late: runs at once, once
    EXPECT_EQ(timer_runDue(t, 0x31), 0);
    EXPECT_EQ(timer_nextIn(t, 0x31), -1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].second, 0x30u);
    // The table is small and says so when full.
    for (int i = 2; i < TIMER_SLOTS; ++i)
        EXPECT_EQ(timer_add(t, [](u32) {}), i);
    EXPECT_EQ(timer_add(t, [](u32) {}), -1);
}
