// What the HTTP endpoint costs the game, in process, with 10,000 users online
// (8 to a frequency, all on map 0):
//  - how long each snapshot holds `cs` (status, the players of the map, one
//    frequency, the metrics' gauges);
//  - passes of the world tick and user info requests through the dispatch,
//    timed the way the network thread runs them (each under `cs`), with the
//    HTTP endpoint closed, with one page open (its own polling: status and
//    the map's players once a second, the watched frequency every 150 ms),
//    and with four clients asking for the map's players as fast as they can.
// Sends go to a hook that drops them, so the figures are the server's own
// work. Prints a table on standard output.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "server/http.h"
#include "server/status.h"
#include "world/frequency.h"
#include "world/map.h"

namespace {

constexpr u32 USERS = 10000;
constexpr int ROUNDS = 400;              // passes per mode
constexpr int REQUESTS_PER_ROUND = 100;  // user info requests between passes

void drop(const u8*, int, const sys_addr&) {}

void populate()
{
    server_mapTotal = 1;
    game_mapCreate(1);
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
            sys_lockGuard lock(cs);
            tick_pass(sys_tick());
        }));
        for (const auto& d : requests)
            request.us.push_back(timed([&] {
                sys_lockGuard lock(cs);
                net_handleDatagram(d.data(), int(d.size()), from);
            }));
        // The real loop waits for the next pass here; leave the HTTP threads
        // the same room.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

}  // namespace

int main()
{
    sys_tickUseTestClock(1000);  // one clock reading for every pass: nobody times out
    populate();
    net_loopStart(1000);
    net_setSendHook(drop);
    tick_pass(1000);  // merges the logins into the online list

    std::printf("Snapshots with %u users online (microseconds `cs` is held, incl. taking it):\n\n", USERS);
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
