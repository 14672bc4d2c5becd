// The queue of standard output and its writer thread.
#include "platform/output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system.h"
#include "platform/terminal.h"

namespace {

constexpr std::size_t QUEUE_LIMIT = 1 << 20;

std::atomic<bool> started{false};
std::mutex queueLock;
std::condition_variable queueChanged;
std::string queued;               // under queueLock
bool writing = false;             // the writer holds text not yet written
unsigned long long dropped = 0;  // texts dropped since the last report

void writeOut()
{
    sys_threadName("output");
    std::unique_lock<std::mutex> lock(queueLock);
    for (;;) {
        queueChanged.wait(lock, [] { return !queued.empty(); });
        std::string text;
        text.swap(queued);
        const unsigned long long lost = dropped;
        dropped = 0;
        writing = true;
        queueChanged.notify_all();  // room again for a waiting console
        lock.unlock();
        // On a terminal where a line is being edited, above the prompt.
        if (!sys_editShowAbove(text.data(), text.size())) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
        if (lost)
            std::fprintf(stderr, "Output:Warning - %llu lines were dropped: standard output was not read\n", lost);
        lock.lock();
        writing = false;
        queueChanged.notify_all();
    }
}

// At exit (a return from main): what is queued goes out first, within two
// seconds, and what is printed after is written at once.
void stopAtExit()
{
    sys_outputFlush(2000);
    started = false;
}

}  // namespace

void sys_outputStart()
{
    if (started.exchange(true))
        return;
    std::thread(writeOut).detach();
    std::atexit(stopAtExit);
}

bool sys_outputWrite(const char* data, std::size_t len, bool wait)
{
    if (!started.load()) {
        std::fwrite(data, 1, len, stdout);
        std::fflush(stdout);
        return true;
    }
    std::unique_lock<std::mutex> lock(queueLock);
    if (wait) {
        queueChanged.wait(lock, [] { return queued.size() < QUEUE_LIMIT; });
    } else if (queued.size() + len > QUEUE_LIMIT) {
        ++dropped;
        return false;
    }
    queued.append(data, len);
    queueChanged.notify_all();
    return true;
}

bool sys_outputFlush(int timeoutMs)
{
    if (!started.load()) {
        std::fflush(stdout);
        return true;
    }
    std::unique_lock<std::mutex> lock(queueLock);
    auto drained = [] { return queued.empty() && !writing; };
    if (timeoutMs < 0) {
        queueChanged.wait(lock, drained);
        return true;
    }
    return queueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), drained);
}
