// How long a save of server.db keeps the network thread from its datagrams:
// a million accounts in process, a probe thread that owns the world and runs
// its posted jobs the way the network loop does between datagrams (every
// 100 µs), and six writers: the console's "save", the autosave, a plain
// save, the console's "list all", and the admin socket's "save" and "list
// all" as the loop starts them. Prints, per writer, the longest and the 99th-percentile time the
// probe spent in the save's jobs before its next datagram, and how long the
// writer took. Usage: tarnwick-bench-store [accounts] [runs]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "platform/system.h"
#include "server/console.h"

namespace {

using clock_type = std::chrono::steady_clock;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double msSince(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void fill(u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        u32 uid;
        user* u = user_add(&uid);
        if (!u) {
            std::fprintf(stderr, "out of memory after %u accounts\n", i);
            std::exit(1);
        }
        std::snprintf(reinterpret_cast<char*>(u->name), 16, "p%u", i);
        u->exp = i32(i);
        u->ip = 0x0100007Fu;
        user_indexName(u);
    }
}

struct Result {
    double maxWaitMs, p99WaitMs, maxCpuMs, writerMs;
    std::size_t probes;
};

// Runs `writer` while the probe, a loop that owns the world as the network
// thread does, runs the jobs posted to it and changes a record every 100 µs,
// as a datagram would. A wait is how long the posted jobs kept the probe
// from its next datagram.
Result measure(const std::function<void()>& writer)
{
    std::atomic<bool> done{false};
    std::vector<double> waits;
    waits.reserve(1 << 20);
    double maxCpu = 0;  // the probe thread's own CPU time in one turn's jobs
    std::atomic<bool> claimed{false};
    std::thread probe([&] {
        world_claim();
        world_setWake([] {});
        claimed = true;
        u32 k = 0;
        while (!done.load()) {
            const auto t = clock_type::now();
            const double cpu = threadCpuMs();
            world_runPosted();
            waits.push_back(msSince(t));
            maxCpu = std::max(maxCpu, threadCpuMs() - cpu);
            user* u = user_find(k++ % user_total);
            u->x += 1.0f;
            user_markDirty();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        world_runPosted();
        world_setWake(nullptr);
    });
    while (!claimed.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t = clock_type::now();
    writer();
    const double writerMs = msSince(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
    probe.join();
    world_claim();
    std::sort(waits.begin(), waits.end());
    Result r{};
    r.probes = waits.size();
    if (!waits.empty()) {
        r.maxWaitMs = waits.back();
        r.p99WaitMs = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    }
    r.writerMs = writerMs;
    r.maxCpuMs = maxCpu;
    return r;
}

// A command started on the loop as the admin socket starts it (each piece
// taken at once, the next asked for); returns once its last piece came.
void startOnLoop(const char* line)
{
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    world_post([&] {
        console_start(line, false, [&](console_piece& p) {
            if (p.last)
                done.set_value();
            else
                p.next();
        });
    });
    ended.wait();
}

}  // namespace

int main(int argc, char** argv)
{
    const u32 accounts = argc > 1 ? u32(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/tarnwick-bench-store-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) {
        std::perror("temporary directory");
        return 1;
    }
    fill(accounts);
    std::FILE* sink = std::fopen("/dev/null", "w");
    struct Writer {
        const char* name;
        std::function<void()> run;
    };
    const Writer writers[] = {
        {"console save", [&] { console_execute("save", sink); }},
        {"autosave", [] {
             user_saveInBackground("server.db");
             user_waitForSaves();
         }},
        {"user_save", [] { user_save(); }},
        {"console list all", [&] { console_execute("list all", sink); }},
        {"admin save", [] { startOnLoop("save"); }},
        {"admin list all", [] { startOnLoop("list all"); }},
    };
    std::printf("%u accounts, %d runs; jobs run by a probe loop every 100 us\n", accounts, runs);
    std::printf("| writer | longest hold of the loop (ms) | p99 (ms) | its longest CPU time (ms) | writer took (ms) | probes |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Writer& w : writers) {
        for (int i = 0; i < runs; ++i) {
            const Result r = measure(w.run);
            std::printf("| %s | %.2f | %.3f | %.2f | %.0f | %zu |\n", w.name, r.maxWaitMs, r.p99WaitMs, r.maxCpuMs,
                        r.writerMs, r.probes);
            std::fflush(stdout);
        }
    }
    std::fclose(sink);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
