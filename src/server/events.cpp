// Event lines: queued under a mutex of their own (never while doing I/O) and
// written by one writer thread, started with the first line.
#include "server/events.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>

#include "accounts/user.h"
#include "platform/system.h"
#include "platform/terminal.h"

namespace {

constexpr std::size_t MAX_QUEUED = 4096;  // lines waiting; more are counted and dropped

// Atomic, so event_note can turn a line away without taking the queue's lock.
std::atomic<bool> enabled{false};

// The queue outlives every static destructor: the detached writer waits on
// it until the process ends, and a condition variable destroyed under a
// waiter would hang the exit.
struct eventQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    u64 dropped = 0;
    bool writing = false;  // the writer holds a line it took from the queue
    bool writerStarted = false;
    std::FILE* target = nullptr;
};
eventQueue& q = *new eventQueue;

void writeLoop()
{
    sys_threadName("events");
    const bool stderrIsTerminal = sys_isTerminal(stderr);
    std::unique_lock<std::mutex> lock(q.lock);
    for (;;) {
        // A drop count alone also wakes the writer, so the loss is reported even when the queue is
        // empty.
        q.changed.wait(lock, [] { return !q.lines.empty() || q.dropped > 0; });
        std::string line;
        if (q.dropped > 0) {
            line = event_now() + " " + std::to_string(q.dropped) + " event lines dropped (standard error was slow)\n";
            q.dropped = 0;
        } else {
            line = std::move(q.lines.front());
            q.lines.pop_front();
        }
        // Set before the lock is released: the line has left the queue but is not written yet, and
        // event_flush would otherwise take the empty queue for finished work.
        q.writing = true;
        std::FILE* to = q.target ? q.target : stderr;
        lock.unlock();
        // A terminal where the console edits a line shows it above the prompt.
        if (to != stderr || !stderrIsTerminal || !sys_editShowAbove(line.data(), line.size())) {
            std::fputs(line.c_str(), to);
            std::fflush(to);
        }
        lock.lock();
        q.writing = false;
        q.changed.notify_all();
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(i64 days, int& y, int& m, int& d)
{
    // Counts from 0000-03-01 instead, so a year starts in March and its leap day comes last. Day 0
    // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, mp 10,
    // which gives 1970-01-01.
    days += 719468;
    // Rounds down for days before the era too, where plain division would round towards zero; doe
    // thus stays within 0 to 146096.
    i64 era = (days >= 0 ? days : days - 146096) / 146097;
    i64 doe = days - era * 146097;
    i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    i64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February end the March-based year, so they belong to the next civil one.
    y = int(yoe + era * 400 + (m <= 2));
}

struct civilTime {
    int y, mo, d, h, mi, s;
};

civilTime civilOf(i64 unixSeconds)
{
    // Rounds down before 1970 as well, which keeps `rest` within 0 to 86399: second -1 is day -1
    // with rest 86399, or 23:59:59.
    i64 days = unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
    i64 rest = unixSeconds - days * 86400;
    civilTime t{};
    civilFromDays(days, t.y, t.mo, t.d);
    t.h = int(rest / 3600);
    t.mi = int(rest / 60 % 60);
    t.s = int(rest % 60);
    return t;
}

i64 nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void event_enable(bool on) { enabled = on; }
bool event_enabled() { return enabled.load(); }

void event_note(const char* fmt, ...)
{
    if (!enabled.load())
        return;
    // A longer text is cut to 511 characters; the newline is added afterwards, so a cut line still
    // ends properly.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = event_now() + " " + text + "\n";
    std::lock_guard<std::mutex> lock(q.lock);
    // Checked under the lock, so two threads noting their first lines at once start one writer.
    if (!q.writerStarted) {
        q.writerStarted = true;
        std::thread(writeLoop).detach();
    }
    if (q.lines.size() >= MAX_QUEUED)
        ++q.dropped;
    else
        q.lines.push_back(std::move(line));
    // Wakes all, since event_flush waits on the same condition: waking a single waiter could pick
    // a flush and leave the writer asleep.
    q.changed.notify_all();
}

// Waits until the queue is empty, no drop count is pending and the writer holds no line, or until
// `ms` have passed; the caller is not told which.
void event_flush(int ms)
{
    std::unique_lock<std::mutex> lock(q.lock);
    q.changed.wait_for(lock, std::chrono::milliseconds(ms), [] { return q.lines.empty() && q.dropped == 0 && !q.writing; });
}

// Stops at a zero byte or after `max` bytes, so a text that fills its array needs no terminator.
// The backslash is escaped too (\x5C), which keeps a typed "\x0A" distinct from a real newline.
std::string event_escape(const u8* text, std::size_t max)
{
    std::string s;
    for (std::size_t i = 0; i < max && text[i]; ++i) {
        u8 c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            s += esc;
        }
    }
    return s;
}

std::string event_userText(const user* u)
{
    return event_escape(u->name, sizeof u->name) + " (uid " + std::to_string(u->uid) + ")";
}

std::string event_addrText(u32 ipNetOrder, u16 port)
{
    char text[32];
    // The first octet is the lowest byte, as a little-endian host reads network order: 0x0100007F
    // gives 127.0.0.1.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ipNetOrder & 0xFF, ipNetOrder >> 8 & 0xFF,
                  ipNetOrder >> 16 & 0xFF, ipNetOrder >> 24, unsigned(port));
    return text;
}

std::string event_timeText(i64 unixSeconds)
{
    civilTime t = civilOf(unixSeconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.y, t.mo, t.d, t.h, t.mi, t.s);
    return text;
}

std::string event_now() { return event_timeText(nowSeconds()); }

std::string event_nowForFileName()
{
    civilTime t = civilOf(nowSeconds());
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.y, t.mo, t.d, t.h, t.mi, t.s);
    return text;
}

void event_redirectForTest(std::FILE* to)
{
    std::lock_guard<std::mutex> lock(q.lock);
    // Null goes back to standard error. The writer looks at the target for each line it takes, so
    // lines still queued follow the change.
    q.target = to;
}
