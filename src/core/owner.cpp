// The owner's identity and its queue of posted jobs.
#include "core/owner.h"
#include "core/core_testing.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The main thread owns the world until the loop claims it.
std::atomic<std::thread::id> owner{std::this_thread::get_id()};

struct postQueue {
    std::mutex lock;  // a leaf: nothing is taken while it is held
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::atomic<bool> pending{false};
    std::atomic<void (*)()> wake{nullptr};
};
postQueue& posted = *new postQueue;  // outlives every thread at exit

}  // namespace

void world_claim() { owner.store(std::this_thread::get_id()); }

void world_release() { owner.store(std::thread::id()); }

bool world_isOwner() { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool world_isLoop() { return posted.wake.load(std::memory_order_relaxed) && world_isOwner(); }

void world_fail(const char* function, bool isOwner)
{
    // The process ends here, so this one line is written at once.
    std::fprintf(stderr, "tarnwick-server: %s called %s\n", function, isOwner ? "on the network loop" : "off the world's owner");
    std::abort();
}

void world_post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> g(posted.lock);
        posted.jobs.push_back(std::move(job));
        posted.pending.store(true);
    }
    posted.changed.notify_all();
    if (void (*wake)() = posted.wake.load())
        wake();
}

bool world_hasPosted() { return posted.pending.load(); }

void world_runPosted()
{
    if (!posted.pending.load())
        return;
    world_assertOwner();
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> g(posted.lock);
        jobs.swap(posted.jobs);
        posted.pending.store(false);
    }
    for (std::function<void()>& job : jobs)
        job();
}

void world_waitFor(const std::function<bool()>& ready)
{
    world_assertOwner();
    for (;;) {
        world_runPosted();
        std::unique_lock<std::mutex> g(posted.lock);
        if (ready())
            return;
        if (posted.jobs.empty())
            posted.changed.wait(g);
    }
}

void world_nudge()
{
    // Taken and released so that a waiter between its reading of `ready`
    // and its wait cannot miss the notification.
    { std::lock_guard<std::mutex> g(posted.lock); }
    posted.changed.notify_all();
}

void world_setWake(void (*wake)()) { posted.wake.store(wake); }

void world_resetForTest()
{
    {
        std::lock_guard<std::mutex> g(posted.lock);
        posted.jobs.clear();
        posted.pending.store(false);
    }
    world_claim();
}
