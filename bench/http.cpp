// What the HTTP endpoint costs the game, in process, with 10,000 users online
// (8 to a frequency, all on map 0):
//  - how long each snapshot keeps the loop (status, the players of the map,
//    one frequency, the metrics' gauges);
//  - passes of the world tick and user info requests through the dispatch,
//    timed the way the network thread runs them (each after the jobs posted
//    to it), with the
//    HTTP endpoint closed, with one page open (its own polling: status and
//    the map's players once a second, the watched frequency every 150 ms),
//    and with four clients asking for the map's players as fast as they can.
// Sends go to a hook that drops them, so the figures are the server's own
// work. Prints a table on standard output.
//
// `tarnwick-bench-http hostile` measures the endpoint against hostile
// clients instead, with 2,000,000 maps and the same 10,000 users on map 0,
// each beside its reference in the same run:
//  - resident memory under a header flood (4 connections sending 60 MB of
//    short headers each) and a range flood (8 clients asking for /app.js
//    with 2,600 ranges, for 5 s), against the idle endpoint;
//  - /api/status answered while 16 clients trickle their headers a byte a
//    second, against no tricklers;
//  - the game's user info requests (each after the jobs posted to the loop,
//    as the network thread runs them) while /metrics is scraped once a second, against no scrape.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "server/http.h"
#include "server/status.h"
#include "world/frequency.h"
#include "world/map.h"

namespace {

constexpr u32 USERS = 10000;
constexpr int ROUNDS = 400;              // passes per mode
constexpr int REQUESTS_PER_ROUND = 100;  // user info requests between passes

void drop(const u8*, int, const sys_addr&) {}

void populate(u32 maps = 1)
{
    server_mapTotal = maps;
    game_mapCreate(maps);
    symMap* m = game_mapAt(0);
    m->width = m->height = 64;
    m->grid.assign(64 * 64, 0);
    for (u32 i = 0; i < USERS; ++i) {
        u32 uid;
        user* u = user_add(&uid);
        std::snprintf(reinterpret_cast<char*>(u->name), sizeof u->name, "user%05u", i);
        user_indexName(u);
        u->x = f32(i % 60) + 1.5f;
        u->y = f32(i / 60 % 60) + 1.5f;
        u->addr = sys_addrMake(0x0100007Fu, u16(1024 + i));
        std::memset(u->sessionHash, int(i & 0xFF), sizeof u->sessionHash);
        user_setOnline(u);
        map_addUser(0, u);
    }
}

// A user info request of user `uid` about user `about`.
std::vector<u8> userInfo(u32 uid, u32 about)
{
    std::vector<u8> d(NET_HEADER_SIZE + 4 + 8);
    le32_write(&d[8], uid);
    le32_write(&d[12], TYPE_USERINFO);
    le32_write(&d[16], FIELD_UID | FIELD_HASH);
    le32_write(&d[20], about);
    std::memset(&d[24], int(uid & 0xFF), 8);
    return d;
}

struct figures {
    std::vector<double> us;
    double at(double q)
    {
        std::sort(us.begin(), us.end());
        return us.empty() ? 0 : us[std::min(us.size() - 1, std::size_t(q * double(us.size())))];
    }
};

template <typename F>
double timed(F&& f)
{
    u64 start = sys_micros();
    f();
    return double(sys_micros() - start);
}

// The HTTP clients of one mode; they run until `stop`.
struct pollers {
    std::atomic<bool> stop{false};
    std::atomic<u64> answers{0};
    std::vector<std::thread> threads;

    void page(u16 port)
    {
        threads.emplace_back([this, port] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; !stop.load(); ++i) {
                if (i % 7 == 0) {
                    answers += c.Get("/api/status") ? 1 : 0;
                    answers += c.Get("/api/map/0/players") ? 1 : 0;
                }
                answers += c.Get("/api/map/0/frequency/3") ? 1 : 0;
                next += std::chrono::milliseconds(150);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void flood(u16 port, int clients)
    {
        for (int k = 0; k < clients; ++k)
            threads.emplace_back([this, port] {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(true);
                while (!stop.load())
                    answers += c.Get("/api/map/0/players") ? 1 : 0;
            });
    }
    ~pollers()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
};

// Runs the jobs the HTTP threads post for `ms` milliseconds, as the loop
// does while it waits for the next pass.
void serveJobsFor(int ms)
{
    const u64 end = sys_micros() + u64(ms) * 1000;
    while (sys_micros() < end) {
        world_runPosted();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// While it lives, a thread of its own owns the world and runs the jobs the
// HTTP threads post, so that this thread may wait for an answer.
struct jobRunner {
    std::atomic<bool> stop{false};
    std::thread thread;
    jobRunner()
    {
        std::atomic<bool> claimed{false};
        thread = std::thread([this, &claimed] {
            world_claim();
            claimed = true;
            world_waitFor([this] { return stop.load(); });
        });
        while (!claimed.load())
            std::this_thread::yield();
    }
    ~jobRunner()
    {
        stop = true;
        world_nudge();
        thread.join();
        world_claim();
    }
};

void runMode(const char* name, pollers* p)
{
    figures pass, request;
    std::vector<std::vector<u8>> requests;
    for (u32 i = 0; i < REQUESTS_PER_ROUND; ++i)
        requests.push_back(userInfo(i * 97 % USERS, i));
    const sys_addr from = sys_addrMake(0x0100007Fu, 999);
    u64 before = p ? p->answers.load() : 0;
    u64 start = sys_micros();
    for (int r = 0; r < ROUNDS; ++r) {
        pass.us.push_back(timed([] {
            world_runPosted();
            tick_pass(sys_tick());
        }));
        for (const auto& d : requests)
            request.us.push_back(timed([&] {
                world_runPosted();
                net_handleDatagram(d.data(), int(d.size()), from);
            }));
        // The real loop waits for the next pass here, running the HTTP
        // threads' snapshot jobs as they come.
        serveJobsFor(5);
    }
    double seconds = double(sys_micros() - start) / 1e6;
    double rate = p ? double(p->answers.load() - before) / seconds : 0;
    std::printf("| %-28s | %8.0f | %8.0f | %8.0f | %6.2f | %6.2f | %6.1f | %8.0f |\n", name, pass.at(0.5),
                pass.at(0.99), pass.at(1.0), request.at(0.5), request.at(0.99), request.at(1.0), rate);
}

void snapshotRow(const char* name, figures& f)
{
    std::printf("| %-34s | %8.1f | %8.1f | %8.1f |\n", name, f.at(0.5), f.at(0.99), f.at(1.0));
}

// --- hostile clients -----------------------------------------------------

double residentMb()
{
    sys_processFigures f{};
    sys_processRead(f);
    return double(f.residentBytes) / 1048576.0;
}

// A TCP connection to the endpoint from `source` (a loopback address); -1 on failure.
int connectFrom(const char* source, u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Peak and final resident memory while `flood` runs, sampled every 20 ms.
template <typename F>
void memoryRow(const char* name, F&& flood)
{
    const double before = residentMb();
    std::atomic<bool> done{false};
    double peak = before;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, residentMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const u64 start = sys_micros();
    flood();
    done = true;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("| %-44s | %7.1f | %7.1f | %7.1f | %6.1f |\n", name, before, peak, residentMb(),
                double(sys_micros() - start) / 1e6);
}

void headerFlood(u16 port)
{
    std::vector<std::thread> t;
    for (int k = 0; k < 4; ++k)
        t.emplace_back([port, k] {
            std::string source = "127.0.2." + std::to_string(k + 1);
            int fd = connectFrom(source.c_str(), port);
            std::string chunk = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
            std::string headers;
            for (int i = 0; i < 8192; ++i)
                headers += "X-n: a\r\n";
            send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            std::size_t sent = 0;
            while (sent < (60u << 20)) {
                ssize_t n = send(fd, headers.data(), headers.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;  // refused and closed: the flood ends there
                sent += std::size_t(n);
            }
            close(fd);
        });
    for (auto& th : t)
        th.join();
}

void rangeFlood(u16 port)
{
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 2600; ++i)
        ranges += ",0-";
    std::atomic<bool> stop{false};
    std::vector<std::thread> t;
    for (int k = 0; k < 8; ++k)
        t.emplace_back([&, k] {
            std::string source = "127.0.3." + std::to_string(k + 1);
            while (!stop.load()) {
                int fd = connectFrom(source.c_str(), port);
                std::string req = "GET /app.js HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n";
                send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                char buf[65536];
                while (recv(fd, buf, sizeof buf, 0) > 0) {
                }
                close(fd);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& th : t)
        th.join();
}

// /api/status every 100 ms for `seconds`, each on a new connection, in ms.
figures statusTimes(u16 port, int seconds, const std::function<void(int)>& eachSecond)
{
    figures f;
    for (int i = 0; i < seconds * 10; ++i) {
        if (i % 10 == 0 && eachSecond)
            eachSecond(i / 10);
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        const u64 start = sys_micros();
        auto r = c.Get("/api/status");
        f.us.push_back(r && r->status == 200 ? double(sys_micros() - start) / 1000.0 : 1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f;
}

// User info requests on the world's owner for `rounds` rounds with a tick pass each,
// as in runMode; returns the requests' times in microseconds.
figures gameRequests(int rounds)
{
    figures request;
    std::vector<std::vector<u8>> requests;
    for (u32 i = 0; i < REQUESTS_PER_ROUND; ++i)
        requests.push_back(userInfo(i * 97 % USERS, i));
    const sys_addr from = sys_addrMake(0x0100007Fu, 999);
    for (int r = 0; r < rounds; ++r) {
        {
            world_runPosted();
            tick_pass(sys_tick());
        }
        for (const auto& d : requests)
            request.us.push_back(timed([&] {
                world_runPosted();
                net_handleDatagram(d.data(), int(d.size()), from);
            }));
        serveJobsFor(5);
    }
    return request;
}

int hostile()
{
    constexpr u32 MAPS = 2000000;
    sys_tickUseTestClock(1000);
    populate(MAPS);
    net_loopStart(1000);
    net_setSendHook(drop);
    tick_pass(1000);
    if (!http_start("127.0.0.1", 0))
        return 1;
    const u16 port = http_port();
    std::printf("Hostile clients, %u maps, %u users online on map 0.\n\n", MAPS, USERS);

    std::printf("Resident memory of the whole process, MB:\n\n");
    std::printf("| %-44s | %7s | %7s | %7s | %6s |\n|---|---:|---:|---:|---:|\n", "flood", "before", "peak",
                "after", "s");
    memoryRow("none (reference: 1 s idle)", [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    memoryRow("4 x 60 MB of short headers", [port] { headerFlood(port); });
    memoryRow("8 clients, /app.js with 2,600 ranges, 5 s", [port] { rangeFlood(port); });

    std::printf("\n/api/status every 100 ms for 6 s, a new connection each, ms:\n\n");
    auto runner = std::make_unique<jobRunner>();
    std::printf("| %-44s | %7s | %7s | %7s |\n|---|---:|---:|---:|\n", "beside it", "p50", "p99", "max");
    {
        figures f = statusTimes(port, 6, nullptr);
        std::printf("| %-44s | %7.2f | %7.2f | %7.2f |\n", "nothing (reference)", f.at(0.5), f.at(0.99), f.at(1.0));
    }
    {
        std::vector<int> slow;
        for (int k = 0; k < 16; ++k) {
            std::string source = "127.0.4." + std::to_string(k + 1);
            int fd = connectFrom(source.c_str(), port);
            send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
            slow.push_back(fd);
        }
        figures f = statusTimes(port, 6, [&](int) {
            for (int fd : slow)
                send(fd, "X", 1, MSG_NOSIGNAL);
        });
        std::printf("| %-44s | %7.2f | %7.2f | %7.2f |\n", "16 clients trickling a header byte a second", f.at(0.5),
                    f.at(0.99), f.at(1.0));
        for (int fd : slow)
            close(fd);
    }

    runner.reset();
    std::printf("\nUser info requests on the loop, %d rounds of %d with a tick pass each, microseconds:\n\n", 1500,
                REQUESTS_PER_ROUND);
    std::printf("| %-44s | %7s | %7s | %7s | %7s |\n|---|---:|---:|---:|---:|\n", "HTTP", "p50", "p99", "max",
                "scrapes");
    {
        figures f = gameRequests(1500);
        std::printf("| %-44s | %7.2f | %7.2f | %7.1f | %7d |\n", "closed (reference)", f.at(0.5), f.at(0.99),
                    f.at(1.0), 0);
    }
    {
        std::atomic<bool> stop{false};
        std::atomic<int> scrapes{0};
        std::thread scraper([&] {
            httplib::Client c("127.0.0.1", port);
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                if (auto r = c.Get("/metrics"); r && r->status == 200)
                    ++scrapes;
                next += std::chrono::seconds(1);
                while (!stop.load() && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        figures f = gameRequests(1500);
        stop = true;
        scraper.join();
        std::printf("| %-44s | %7.2f | %7.2f | %7.1f | %7d |\n", "/metrics scraped once a second", f.at(0.5),
                    f.at(0.99), f.at(1.0), scrapes.load());
    }
    {
        status_server snap;
        status_takeServer(snap);
        std::printf("\n/api/status with %u maps: %zu bytes of JSON\n", MAPS, status_serverJson(snap).size());
    }
    http_stop();
    net_setSendHook(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "hostile") == 0)
        return hostile();
    sys_tickUseTestClock(1000);  // one clock reading for every pass: nobody times out
    populate();
    net_loopStart(1000);
    net_setSendHook(drop);
    tick_pass(1000);  // merges the logins into the online list

    std::printf("Snapshots with %u users online (microseconds on the loop, incl. the wait for it):\n\n", USERS);
    std::printf("| %-34s | %8s | %8s | %8s |\n|---|---:|---:|---:|\n", "snapshot", "p50", "p99", "max");
    {
        figures server, players, one, gauges;
        status_server s;
        std::vector<status_player> ps;
        status_frequency f;
        u32 n;
        for (int i = 0; i < 500; ++i) {
            server.us.push_back(timed([&] { status_takeServer(s); }));
            players.us.push_back(timed([&] { status_takePlayers(0, ps, n); }));
            one.us.push_back(timed([&] { status_takeFrequency(0, 3, f); }));
            gauges.us.push_back(timed([&] { status_takeGauges(); }));
        }
        snapshotRow("status (counts, maps, lines)", server);
        snapshotRow("players of a map with 10,000", players);
        snapshotRow("one frequency (live view)", one);
        snapshotRow("metrics gauges", gauges);
        std::printf("\nJSON of the map's players: %zu bytes\n", status_playersJson(0, n, ps).size());
    }

    if (!http_start("127.0.0.1", 0))
        return 1;
    u16 port = http_port();
    std::printf("\nTick passes and user info requests, %u online, microseconds:\n\n", USERS);
    std::printf("| %-28s | %8s | %8s | %8s | %6s | %6s | %6s | %8s |\n|---|---:|---:|---:|---:|---:|---:|---:|\n",
                "HTTP", "pass p50", "pass p99", "pass max", "req p50", "req p99", "req max", "answers/s");
    runMode("closed", nullptr);
    {
        pollers p;
        p.page(port);
        runMode("one page open", &p);
    }
    {
        pollers p;
        p.flood(port, 4);
        runMode("4 clients flat out (players)", &p);
    }
    runMode("closed again", nullptr);
    http_stop();
    net_setSendHook(nullptr);
    return 0;
}
