// The POSIX-only side of the platform's thread calls.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/system.h"

namespace {

int threadNice() { return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid))); }

// A thread that gives way takes a nice value above the process's; the other
// threads keep theirs.
TEST(PlatformThreads, AThreadThatGivesWayRunsNicerAndAloneDoes)
{
    const int before = threadNice();
    if (before > 19 - 3)
        GTEST_SKIP() << "already at nice " << before;
    int inside = 0;
    bool granted = false;
    std::thread([&] {
        granted = sys_threadYieldToOthers(3);
        inside = threadNice();
    }).join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(inside, before + 3);
    EXPECT_EQ(threadNice(), before);
    // A thread made by one that gave way starts from its maker's value and
    // still ends up 3 above the main thread's, not 6.
    int nested = 0;
    std::thread([&] {
        sys_threadYieldToOthers(3);
        std::thread([&] {
            sys_threadYieldToOthers(3);
            nested = threadNice();
        }).join();
    }).join();
    EXPECT_EQ(nested, before + 3);
}

}  // namespace
