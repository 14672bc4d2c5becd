// The background worker: jobs in order, kicks folded, deadlines, a bounded stop.
#include "core/worker.h"
#include "core/owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

TEST(Worker, RunsJobsInOrderOnItsOwnThreadAndJoinsOnStop)
{
    worker w;
    worker_start(w, "test");
    std::vector<int> seen;
    bool onSelf = true;
    for (int i = 0; i < 100; ++i)
        worker_post(w, [&, i] {
            seen.push_back(i);
            onSelf = onSelf && worker_isSelf(w);
        });
    EXPECT_TRUE(worker_stop(w, 5000));
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(onSelf);
    EXPECT_FALSE(worker_isSelf(w));
    EXPECT_FALSE(worker_post(w, [] {}));
}

TEST(Worker, KicksThatArriveWhileOneRunsFoldIntoOne)
{
    worker w;
    std::atomic<int> runs{0};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    worker_start(w, "test", [&] {
        if (runs++ == 0) {
            entered.set_value();
            released.wait();
        }
    });
    worker_kick(w);
    entered.get_future().wait();
    for (int i = 0; i < 50; ++i)
        worker_kick(w);
    release.set_value();
    EXPECT_TRUE(worker_idle(w, 5000));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(worker_stop(w, 5000));
}

TEST(Worker, KickAfterKeepsTheEarliestDeadline)
{
    worker w;
    std::promise<std::chrono::steady_clock::time_point> ran;
    auto start = std::chrono::steady_clock::now();
    bool once = false;
    worker_start(w, "test", [&] {
        if (!once) {
            once = true;
            ran.set_value(std::chrono::steady_clock::now());
        }
    });
    worker_kickAfter(w, 60000);
    worker_kickAfter(w, 20);
    worker_kickAfter(w, 60000);
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(f.get() - start, std::chrono::milliseconds(20));
    EXPECT_TRUE(worker_stop(w, 5000));
}

TEST(Worker, StopGivesUpOnAThreadThatDoesNotFinish)
{
    static worker& w = *new worker;  // outlives its detached thread (and stays reachable)
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    worker_start(w, "test");
    worker_post(w, [released] { released.wait(); });
    EXPECT_FALSE(worker_stop(w, 50));
    release.set_value();
}

// Jobs still queued at the stop ask the world's owner for something, as the
// store writer's last turn copies records: the owner that stops the worker
// answers them instead of waiting for a thread that waits for it.
TEST(Worker, StopOnTheWorldsOwnerAnswersTheWorkersLastRequestsOfTheWorld)
{
    static worker& w = *new worker;  // outlives its thread should the stop give up
    static std::atomic<int> answered{0};
    world_claim();
    worker_start(w, "test");
    for (int i = 0; i < 3; ++i)
        worker_post(w, [] { answered += world_run([] { return world_isOwner() ? 1 : 0; }); });
    EXPECT_TRUE(worker_stop(w, 5000));
    EXPECT_EQ(answered.load(), 3);
}
