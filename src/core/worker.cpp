// The background worker: one loop for every background thread.
#include "core/worker.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/owner.h"
#include "platform/stop.h"
#include "platform/system.h"

namespace {

bool hasWork(const worker& w) { return !w.jobs.empty() || w.kicked; }

// Holds the lock except while a job or onKick runs. Each turn takes one job, else the kick, else
// the stop, so a stopping worker first finishes what was queued and a kick waits until the queue
// is empty.
void run(worker* w)
{
    sys_threadName(w->name);
    std::unique_lock<std::mutex> lock(w->lock);
    for (;;) {
        if (w->due && !hasWork(*w) && !w->stopping) {
            // The predicate also watches `due`, so that worker_stop clearing it ends this wait.
            if (w->changed.wait_until(lock, w->deadline, [w] { return hasWork(*w) || w->stopping || !w->due; }) == false) {
                // A deadline that passes turns into a kick, so it folds with any other kick and
                // runs through the same branch below.
                w->due = false;
                w->kicked = true;
            }
        } else {
            w->changed.wait(lock, [w] { return hasWork(*w) || w->stopping || w->due; });
        }
        if (!w->jobs.empty()) {
            std::function<void()> job = std::move(w->jobs.front());
            w->jobs.pop_front();
            w->busy = true;
            lock.unlock();
            job();
            // Destroys what the job captured while the lock is still free, so a destructor there
            // may use this worker.
            job = nullptr;
            lock.lock();
            w->busy = false;
        } else if (w->kicked) {
            // Cleared before onKick runs: a kick arriving during the run sets it again and brings
            // another run, so nothing queued meanwhile is missed.
            w->kicked = false;
            w->busy = true;
            lock.unlock();
            if (w->onKick)
                w->onKick();
            lock.lock();
            w->busy = false;
        } else if (w->stopping) {
            w->running = false;
            w->changed.notify_all();
            return;
        }
        w->changed.notify_all();
    }
}

}  // namespace

void worker_start(worker& w, const char* name, std::function<void()> onKick)
{
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.running)
        return;
    w.name = name;
    w.onKick = std::move(onKick);
    w.stopping = false;
    // The new thread first waits for the lock held here, so it cannot touch `running` before the
    // next line sets it.
    w.thread = std::thread(run, &w);  // may throw: the worker then stays stopped
    w.running = true;
}

bool worker_post(worker& w, std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.stopping || !w.running)
        return false;
    w.jobs.push_back(std::move(job));
    w.changed.notify_all();
    return true;
}

// Does not look at `running`: a kick given before worker_start is kept and runs once the thread
// starts.
void worker_kick(worker& w)
{
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.kicked)
        return;
    w.kicked = true;
    w.changed.notify_all();
}

void worker_kickAfter(worker& w, int ms)
{
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::lock_guard<std::mutex> lock(w.lock);
    // With a deadline 50 ms away, a call for 200 ms changes nothing, while one for 10 ms replaces
    // it.
    if (w.due && w.deadline <= at)
        return;
    w.due = true;
    w.deadline = at;
    w.changed.notify_all();
}

// Called from the worker's own job it can only time out, as `busy` stays set until that job
// returns.
bool worker_idle(worker& w, int ms)
{
    std::unique_lock<std::mutex> lock(w.lock);
    return w.changed.wait_for(lock, std::chrono::milliseconds(ms), [&w] { return !hasWork(w) && !w.busy; });
}

bool worker_stop(worker& w, int ms)
{
    std::unique_lock<std::mutex> lock(w.lock);
    if (!w.running && !w.thread.joinable())
        return true;
    w.stopping = true;
    // A deadline still pending is dropped, not run early; a caller that needs that last turn kicks
    // before stopping.
    w.due = false;
    w.changed.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto stopped = [&w] { return !w.running; };
    bool ended;
    if (!world_isOwner()) {
        ended = w.changed.wait_until(lock, until, stopped);
    } else {
        // A last job or turn of the worker may ask the world's owner for
        // records (world_run): the owner runs them while it waits, or the
        // two would wait for each other until the time-out.
        for (;;) {
            // Waits in steps of 1 ms because world_post does not notify `changed`; a single long
            // wait would not see the posted job.
            const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
            ended = w.changed.wait_until(lock, step, stopped);
            if (ended || std::chrono::steady_clock::now() >= until)
                break;
            if (world_hasPosted()) {
                // The worker needs this lock to go on, and a posted job may itself post to or kick
                // this worker.
                lock.unlock();
                world_runPosted();
                lock.lock();
            }
        }
    }
    // Moved out under the lock, so that only one caller gets the thread to join or detach. After a
    // detach `running` stays set until the thread ends, and until then worker_start does nothing.
    std::thread t = std::move(w.thread);
    lock.unlock();
    if (!t.joinable())
        return ended;
    if (ended)
        t.join();
    else
        t.detach();
    return ended;
}

bool worker_isSelf(const worker& w) { return w.thread.get_id() == std::this_thread::get_id(); }

bool worker_takeStops(void (*onStop)())
{
    sys_stopBlock();
    // Static, so a second call starts no further thread while this one runs; its job queues behind
    // the first.
    static worker& taker = *new worker;  // its thread waits for signals until the process ends
    try {
        worker_start(taker, "stop");
    } catch (const std::system_error&) {
        return false;
    }
    return worker_post(taker, [onStop] { sys_stopTake(onStop); });
}
