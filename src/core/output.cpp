// The queues of standard output and standard error, each written by a
// worker of its own.
#include "core/output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/worker.h"
#include "platform/terminal.h"
#include "core/core_testing.h"

namespace {

constexpr std::size_t QUEUE_LIMIT = 1 << 20;

// One stream's queue. Both outlive every static destructor: a writer stuck
// on a stream nobody reads may still be inside theirs when the process ends.
struct stream {
    stream(const char* n, bool e) : name(n), isError(e) {}
    const char* name;
    bool isError;
    worker w;
    std::mutex lock;
    std::condition_variable changed;
    std::string queued;              // under lock
    bool writing = false;            // the writer holds text not yet written
    unsigned long long dropped = 0;  // texts dropped since the last report
    std::FILE* target = nullptr;     // the test hook; nullptr: the stream itself
};
stream& out = *new stream("output", false);
stream& err = *new stream("stderr", true);

std::atomic<bool> started{false};

std::FILE* fileOf(const stream& s) { return s.target ? s.target : s.isError ? stderr : stdout; }

// The writer's one job, run by each kick: everything queued, in order.
void drain(stream& s)
{
    std::unique_lock<std::mutex> lock(s.lock);
    while (!s.queued.empty()) {
        std::string text;
        text.swap(s.queued);
        const unsigned long long lost = s.dropped;
        s.dropped = 0;
        std::FILE* to = fileOf(s);
        s.writing = true;
        s.changed.notify_all();  // room again for a waiting console
        lock.unlock();
        // On a terminal where the console edits a line: above its prompt.
        const bool shownAbove = !s.target && (!s.isError || sys_isTerminal(stderr)) &&
                                sys_editShowAbove(text.data(), text.size());
        if (!shownAbove) {
            std::fwrite(text.data(), 1, text.size(), to);
            std::fflush(to);
        }
        if (lost && s.isError) {
            std::fprintf(to, "Output:Warning - %llu lines were dropped: standard error was not read\n", lost);
            std::fflush(to);
        } else if (lost) {
            sys_printError("Output:Warning - %llu lines were dropped: standard output was not read\n", lost);
        }
        lock.lock();
        s.writing = false;
        s.changed.notify_all();
    }
}

bool enqueue(stream& s, const char* data, std::size_t len, bool wait)
{
    if (!started.load()) {
        std::FILE* to;
        {
            std::lock_guard<std::mutex> lock(s.lock);
            to = fileOf(s);
        }
        std::fwrite(data, 1, len, to);
        std::fflush(to);
        return true;
    }
    {
        std::unique_lock<std::mutex> lock(s.lock);
        if (wait) {
            s.changed.wait(lock, [&s] { return s.queued.size() < QUEUE_LIMIT; });
        } else if (s.queued.size() + len > QUEUE_LIMIT) {
            ++s.dropped;
            return false;
        }
        s.queued.append(data, len);
    }
    worker_kick(s.w);
    return true;
}

bool flush(stream& s, std::chrono::steady_clock::time_point deadline, bool forever)
{
    if (!started.load()) {
        std::lock_guard<std::mutex> lock(s.lock);
        std::fflush(fileOf(s));
        return true;
    }
    std::unique_lock<std::mutex> lock(s.lock);
    auto drained = [&s] { return s.queued.empty() && !s.writing; };
    if (forever) {
        s.changed.wait(lock, drained);
        return true;
    }
    return s.changed.wait_until(lock, deadline, drained);
}

std::chrono::steady_clock::time_point after(int ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

void vprint(stream& s, const char* fmt, va_list ap)
{
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n >= 0 && std::size_t(n) < sizeof small) {
        enqueue(s, small, std::size_t(n), false);
    } else if (n >= 0) {
        std::string big(std::size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        enqueue(s, big.data(), std::size_t(n), false);
    }
    va_end(again);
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
    worker_start(out.w, out.name, [] { drain(out); });
    worker_start(err.w, err.name, [] { drain(err); });
    std::atexit(stopAtExit);
}

bool sys_outputWrite(const char* data, std::size_t len, bool wait) { return enqueue(out, data, len, wait); }

bool sys_errorWrite(const char* data, std::size_t len) { return enqueue(err, data, len, false); }

void sys_print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(out, fmt, ap);
    va_end(ap);
}

void sys_printError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(err, fmt, ap);
    va_end(ap);
}

bool sys_outputFlush(int timeoutMs)
{
    const auto deadline = after(timeoutMs);
    const bool outDone = flush(out, deadline, timeoutMs < 0);
    return flush(err, deadline, timeoutMs < 0) && outDone;
}

bool sys_errorFlush(int timeoutMs) { return flush(err, after(timeoutMs), timeoutMs < 0); }

void sys_errorRedirectForTest(std::FILE* to)
{
    std::lock_guard<std::mutex> lock(err.lock);
    err.target = to;
}
