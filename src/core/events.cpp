// Event lines and start-up lines, queued for standard error (core/output.h):
// the network loop never waits for a reader.
#include "core/events.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/owner.h"
#include "core/output.h"
#include "core/core_testing.h"
#include "core/worker.h"
#include "platform/clock.h"

namespace {

std::atomic<bool> enabled{false};
std::atomic<bool> warnings{false};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(i64 days, int& y, int& m, int& d)
{
    days += 719468;
    i64 era = (days >= 0 ? days : days - 146096) / 146097;
    i64 doe = days - era * 146097;
    i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    i64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

struct civilTime {
    int y, mo, d, h, mi, s;
};

civilTime civilOf(i64 unixSeconds)
{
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

// Lines of one kind (the first word of their format: "login", "register",
// "Login:Warning") are written as they come up to EVENT_BURST in a window of
// EVENT_WINDOW_MS from the first; the rest of the window's lines are counted
// and folded into one line at its end, so that a client repeating one
// request cannot fill standard error.
constexpr int EVENT_BURST = 20;
constexpr u32 EVENT_WINDOW_MS = 10000;
constexpr std::size_t EVENT_KINDS = 32;  // kinds counted apart; others share the last

struct kindCount {
    char name[24] = "";
    u32 start = 0;     // tick of the window's first line
    int shown = 0;     // lines written in the window
    u64 folded = 0;    // lines counted, not written
};
std::mutex& foldLock = *new std::mutex;
std::vector<kindCount>& kinds = *new std::vector<kindCount>;
worker& folder = *new worker;  // writes a fold line at its window's end
bool folderStarted = false;    // under foldLock

void kindOf(const char* fmt, char (&name)[24])
{
    std::size_t n = std::strcspn(fmt, " %");
    n = n < sizeof name - 1 ? n : sizeof name - 1;
    std::memcpy(name, fmt, n);
    name[n] = '\0';
}

void write(const std::string& text)
{
    std::string line = event_now() + " " + text + "\n";
    sys_errorWrite(line.data(), line.size());
}

// The fold lines of the windows ended by `now` (of every window when
// `all`), their counts cleared; under foldLock.
std::vector<std::string> foldsDue(u32 now, bool all = false)
{
    std::vector<std::string> lines;
    for (kindCount& k : kinds) {
        if (k.folded && (all || now - k.start >= EVENT_WINDOW_MS)) {
            lines.push_back(std::string(k.name) + ": " + std::to_string(k.folded) +
                            (k.folded == 1 ? " more line in " : " more lines in ") +
                            std::to_string(EVENT_WINDOW_MS / 1000) + " s, not shown");
            k.folded = 0;
        }
    }
    return lines;
}

void writeFolds()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(foldLock);
        lines = foldsDue(sys_tick());
    }
    for (const std::string& l : lines)
        write(l);
}

// True when a line of `fmt`'s kind is to be written now; counts it otherwise.
// Writes the folds of windows that have ended first.
bool admit(const char* fmt)
{
    char name[24];
    kindOf(fmt, name);
    const u32 now = sys_tick();
    std::vector<std::string> due;
    bool shown = true;
    u32 wakeIn = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(foldLock);
        due = foldsDue(now);
        kindCount* k = nullptr;
        for (kindCount& c : kinds)
            if (std::strcmp(c.name, name) == 0)
                k = &c;
        if (!k && kinds.size() < EVENT_KINDS) {
            kinds.emplace_back();
            k = &kinds.back();
            std::memcpy(k->name, name, sizeof name);
            k->start = now;
        } else if (!k) {
            k = &kinds.back();
        }
        if (now - k->start >= EVENT_WINDOW_MS) {
            k->start = now;
            k->shown = 0;
        }
        if (k->shown < EVENT_BURST) {
            ++k->shown;
        } else {
            shown = false;
            if (k->folded++ == 0)
                wakeIn = EVENT_WINDOW_MS - (now - k->start);
        }
        if (wakeIn && !folderStarted) {
            try {
                worker_start(folder, "event-fold", [] { writeFolds(); });
                folderStarted = true;
            } catch (...) {  // no thread: the fold is written with the next line
            }
        }
        wake = wakeIn && folderStarted;
    }
    for (const std::string& l : due)
        write(l);
    if (wake)
        worker_kickAfter(folder, int(wakeIn) + 1);
    return shown;
}

void queue(const char* fmt, va_list ap)
{
    if (!admit(fmt))
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    write(text);
}

}  // namespace

void event_enable(bool on, bool alsoWarnings)
{
    enabled = on;
    warnings = alsoWarnings;
    std::lock_guard<std::mutex> lock(foldLock);
    kinds.clear();
}
bool event_enabled() { return enabled.load(); }

void event_note(const char* fmt, ...)
{
    if (!enabled.load())
        return;
    va_list ap;
    va_start(ap, fmt);
    queue(fmt, ap);
    va_end(ap);
}

void event_warning(const char* fmt, ...)
{
    if (!warnings.load())
        return;
    va_list ap;
    va_start(ap, fmt);
    queue(fmt, ap);
    va_end(ap);
}

void event_writeHeldBack()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(foldLock);
        lines = foldsDue(sys_tick(), true);
    }
    for (const std::string& l : lines)
        write(l);
}

void event_flush(int ms)
{
    world_assertNotLoop();
    sys_errorFlush(ms);
}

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

std::string event_addrText(u32 ipNetOrder, u16 port)
{
    char text[32];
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

void event_redirectForTest(std::FILE* to) { sys_errorRedirectForTest(to); }

void report_line(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    sys_printError("tarnwick-server: %s\n", text);
}

std::string report_count(std::uintmax_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {
std::string addressText(u32 ipNetOrder, u16 port)
{
    return event_addrText(ipNetOrder, port) + (ipNetOrder ? "" : " (every local address)");
}
}  // namespace

void report_listening(u32 ipNetOrder, u16 port)
{
    report_line("listening on UDP %s", addressText(ipNetOrder, port).c_str());
}

void report_bindFailed(u32 ipNetOrder, u16 port, const std::string& reason)
{
    report_line("cannot bind UDP %s: %s", addressText(ipNetOrder, port).c_str(), reason.c_str());
}
