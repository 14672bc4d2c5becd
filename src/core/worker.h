// Background workers: a thread with a queue of jobs, a wake, a stop and a
// join, written once for every background task of the process.
//
// A worker sleeps until there is work: a job posted, a kick, or the earliest
// deadline set by worker_kickAfter. It never polls. Jobs run in the order
// they were posted, one at a time, on the worker's own thread and with no
// lock of the worker's held, so a job may post further jobs.
//
// A worker that may be stopped while its thread is stuck in I/O (standard
// output nobody reads) must outlive that thread: declare it as
// `worker& w = *new worker;`, so no static destructor runs under a waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct worker {
    // Set by worker_start; read-only afterwards.
    const char* name = "";
    std::function<void()> onKick;  // runs once for any number of kicks

    // The worker's own; touched only under `lock`.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool kicked = false;
    bool due = false;  // a deadline is set
    std::chrono::steady_clock::time_point deadline;
    bool busy = false;  // the thread runs a job or onKick
    bool stopping = false;
    bool running = false;
    std::thread thread;
};

// Starts the thread, named `name` (at most 15 characters); `onKick`, when
// given, is what a kick or a deadline runs. Throws std::system_error when
// the system gives no thread; the worker then stays stopped.
void worker_start(worker& w, const char* name, std::function<void()> onKick = {});

// Queues a job; false (and the job dropped) once the worker is stopping.
bool worker_post(worker& w, std::function<void()> job);

// Asks for one run of onKick; kicks that arrive before it runs fold into one.
void worker_kick(worker& w);

// Asks for a kick `ms` milliseconds from now, unless one is due sooner.
void worker_kickAfter(worker& w, int ms);

// Waits until nothing is queued, kicked or running, for at most `ms`
// milliseconds (a deadline still pending does not count). True when idle.
bool worker_idle(worker& w, int ms);

// Runs what was posted and kicked, then ends the thread and joins it. If
// that takes more than `ms` milliseconds the thread is left to finish on
// its own (detached) and false is returned. A stopped worker may be started
// again. Called on the world's owner, it runs the world's posted jobs while
// it waits, so a last job of the worker may still ask the world for records.
bool worker_stop(worker& w, int ms);

// True on the worker's own thread.
bool worker_isSelf(const worker& w);

// Blocks the stop requests (platform/stop.h) and starts the worker "stop"
// that takes them, running `onStop` for the first. Call while the process
// has one thread. False when no thread could be started.
bool worker_takeStops(void (*onStop)());
