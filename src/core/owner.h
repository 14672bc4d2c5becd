// The world's one owner. Users, the registry, frequencies, chat rings, items
// and the announcement belong to one thread, the network loop's; no other
// thread reads or writes them. Another thread that needs them posts a job,
// a short function that runs on the owner between datagrams, and takes its
// result back (world_run waits for it). A job is bounded: it copies or
// changes a slice of the world and never waits on I/O or on another thread,
// so no job keeps the loop for more than about a millisecond.
//
// Before the loop runs (start-up, tests, tools) the thread that started the
// process owns the world; the loop takes it over with world_claim.
#pragma once
#include <functional>
#include <future>
#include <utility>

// Makes the calling thread the world's owner.
void world_claim();
// Leaves the world without an owner: jobs posted meanwhile wait for the next
// thread that claims it (the network thread, about to start).
void world_release();
// True on the owner.
bool world_isOwner();

// Ends the process with a line naming `function` when the calling thread is
// not the world's owner. In every build: the check is one comparison.
[[noreturn]] void world_fail(const char* function, bool owner);
inline void world_assertOwner(const char* function = __builtin_FUNCTION())
{
    if (!world_isOwner())
        world_fail(function, false);
}
// True on the owner while it runs the network loop (a wake is set).
bool world_isLoop();
// At the head of a function that waits on I/O or for another thread: never
// on the running loop, which would keep every datagram waiting.
inline void world_assertNotLoop(const char* function = __builtin_FUNCTION())
{
    if (world_isLoop())
        world_fail(function, true);
}

// Queues `job` for the owner and wakes it. Jobs run in the order posted.
void world_post(std::function<void()> job);

// Runs `job` on the owner and returns its result: at once on the owner
// itself, otherwise posted and waited for.
template <class F>
auto world_run(F&& job) -> decltype(job())
{
    using R = decltype(job());
    if (world_isOwner())
        return job();
    std::packaged_task<R()> task(std::forward<F>(job));
    std::future<R> answer = task.get_future();
    world_post([&task] { task(); });
    return answer.get();
}

// The owner's side: runs every job posted so far. Cheap when none is.
void world_runPosted();
// True when a job is waiting for the owner.
bool world_hasPosted();
// Runs posted jobs on the owner until `ready` says true. `ready` is read
// again after every job and every world_nudge: whoever makes it true calls
// world_nudge afterwards.
void world_waitFor(const std::function<bool()>& ready);
// Wakes world_waitFor to read its condition again.
void world_nudge();

// How posting wakes the owner's loop (its wake handle); nullptr: no loop.
void world_setWake(void (*wake)());
