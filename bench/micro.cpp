// In-process benchmarks of the server's hot paths: one request through the
// dispatch, a pass of the world tick with real sends on loopback, and the
// registry and database at one million accounts.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "net/loop.h"
#include "net/throttle.h"
#include "net/sender.h"
#include "net/transport.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "wire.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

constexpr u32 START = 1000;
constexpr u32 MILLION = 1000000;
const char* const PASSWORD = "secret";

u8 lastReply[256];
int lastLen = 0;

void capture(const u8* data, int len, const sys_addr&)
{
    std::memcpy(lastReply, data, std::size_t(len));
    lastLen = len;
}

void handle(const u8* data, int len, const sys_addr& from)
{
    world_runPosted();
    net_handleDatagram(data, len, from);
}

// An empty world of one unloaded map, the test clock standing still, replies
// captured instead of sent.
void freshWorld()
{
    net_setSendHook(nullptr);
    game_mapDestroy();
    store_resetForTest();
    core_resetForTest();
    game_mapCreate(1);
    sys_tickUseTestClock(START);
    net_loopStart(START);
    throttle_registration = {0, 1};  // thousands of accounts from one address
    net_setSendHook(capture);
}

bool registerUser(const char* prefix, u32 i, const sys_addr& from)
{
    u8 buf[256];
    char name[16];
    bench::nameOf(name, prefix, i);
    handle(buf, bench::buildRegister(buf, i, name, PASSWORD), from);
    return lastLen >= 20 && bench::replyType(lastReply) == TYPE_REGISTERED;
}

// Logs in and confirms the session with one move from the same address.
bool loginUser(const char* prefix, u32 i, const sys_addr& from, u32* uid, u8 token[8])
{
    u8 buf[256];
    char name[16];
    bench::nameOf(name, prefix, i);
    handle(buf, bench::buildLogin(buf, i, name, PASSWORD), from);
    if (lastLen < 28 || bench::replyType(lastReply) != TYPE_LOGINOK)
        return false;
    *uid = bench::replyUid(lastReply);
    std::memcpy(token, bench::replyToken(lastReply), 8);
    handle(buf, bench::buildMove(buf, i, *uid, token, 0, 3.0f + float(i % 8), 3.0f, i), from);
    return true;
}

std::size_t residentBytes()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE));
}

// ---- one request ------------------------------------------------------------

// A user info request (type 11) through parse, session check and reply.
void BM_UserInfoRequest(benchmark::State& state)
{
    freshWorld();
    const sys_addr from = sys_addrLoopback(40000);
    u32 uid = 0;
    u8 token[8];
    for (u32 i = 0; i < 8; ++i)
        if (!registerUser("p", i, from) || !loginUser("p", i, from, &uid, token))
            return state.SkipWithError("login failed");
    u8 buf[64];
    int len = bench::buildUserInfo(buf, 1, uid, token, 3);
    for (auto _ : state) {
        handle(buf, len, from);
        benchmark::DoNotOptimize(lastLen);
    }
    if (lastLen != 60 || bench::replyType(lastReply) != TYPE_USERINFOREPLY)
        state.SkipWithError("no user info reply");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserInfoRequest);

// ---- the world tick ---------------------------------------------------------

// Loopback sockets that stand for the clients, drained by one thread so the
// sends of a pass meet receive queues with room, as they would in service.
struct Sinks {
    std::vector<int> fds;
    std::vector<sys_addr> addrs;
    std::atomic<bool> stop{false};
    std::atomic<u64> received{0};
    std::thread drain;

    explicit Sinks(int count)
    {
        for (int i = 0; i < count; ++i) {
            int fd = sys_udpOpen();
            int size = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sys_udpBind(fd, 0);
            fds.push_back(fd);
            addrs.push_back(sys_addrLoopback(sys_udpLocalPort(fd)));
        }
        drain = std::thread([this] {
            static sys_datagram batch[SYS_UDP_BATCH];
            while (!stop.load(std::memory_order_relaxed))
                for (int fd : fds)
                    for (int n; (n = sys_udpRecvMany(fd, batch, SYS_UDP_BATCH)) > 0;)
                        received.fetch_add(u64(n), std::memory_order_relaxed);
        });
    }
    ~Sinks()
    {
        stop = true;
        drain.join();
        for (int fd : fds)
            sys_udpClose(fd);
    }
};

// One pass for range(0) users online, 8 to a frequency, every packet sent
// through the real socket (sendmmsg) to loopback; the time includes waiting
// for the sender threads to finish.
void BM_TickPass(benchmark::State& state)
{
    const u32 users = u32(state.range(0));
    freshWorld();
    Sinks sinks(16);
    for (u32 i = 0; i < users; ++i) {
        u32 uid;
        u8 token[8];
        const sys_addr& to = sinks.addrs[i % sinks.addrs.size()];
        if (!registerUser("t", i, to) || !loginUser("t", i, to, &uid, token))
            return state.SkipWithError("login failed");
    }
    net_setSendHook(nullptr);
    server = sys_udpOpen();
    int size = 4 << 20;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sys_udpBind(server, 0);
    sinks.received = 0;
    i64 passes = 0;
    for (auto _ : state) {
        world_runPosted();
        tick_pass(START);
        net_passWait();  // the sends, which leave from the sender threads
        net_flush();
        ++passes;
    }
    sys_udpClose(server);
    server = -1;
    // Every sixteenth pass sends no chat lists.
    double sent = double(users) * (2.0 * double(passes) + double(passes - passes / 16));
    state.counters["packets/pass"] = sent / double(passes);
    state.counters["delivered%"] = 100.0 * double(sinks.received.load()) / sent;
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_TickPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void discard(const u8*, int, const sys_addr&) {}

// The same pass with the sends left out: what building the packets costs.
void BM_TickPassBuildOnly(benchmark::State& state)
{
    const u32 users = u32(state.range(0));
    freshWorld();
    const sys_addr to = sys_addrLoopback(40001);
    for (u32 i = 0; i < users; ++i) {
        u32 uid;
        u8 token[8];
        if (!registerUser("t", i, to) || !loginUser("t", i, to, &uid, token))
            return state.SkipWithError("login failed");
    }
    net_setSendHook(discard);
    for (auto _ : state) {
        world_runPosted();
        tick_pass(START);
    }
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_TickPassBuildOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- accounts at scale ------------------------------------------------------

std::size_t rssBefore = 0, rssAfter = 0;

void fillMillion()
{
    freshWorld();
    const sys_addr from = sys_addrLoopback(40000);
    rssBefore = residentBytes();
    for (u32 i = 0; i < MILLION; ++i)
        registerUser("a", i, from);
    rssAfter = residentBytes();
}

void ensureMillion()
{
    if (user_total != MILLION)
        fillMillion();
}

// Registrations through the dispatch until there are a million accounts; each
// looks its name up first, so the later ones run against a full registry.
void BM_Register1M(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        freshWorld();
        const sys_addr from = sys_addrLoopback(40000);
        rssBefore = residentBytes();
        state.ResumeTiming();
        for (u32 i = 0; i < MILLION; ++i)
            registerUser("a", i, from);
        state.PauseTiming();
        rssAfter = residentBytes();
        state.ResumeTiming();
    }
    if (user_total != MILLION)
        state.SkipWithError("registrations failed");
    state.counters["B/account"] = double(user_memoryBytes()) / double(user_total);
    state.counters["RSS B/account"] = double(rssAfter - rssBefore) / double(user_total);
    state.SetItemsProcessed(state.iterations() * MILLION);
}
BENCHMARK(BM_Register1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// 200,000 logins, cycling through range(0) accounts spread across the
// million. With 200,000 each login places a new user, filling 25,000
// frequencies; with 10,000 most are logins of users already online.
void BM_Login1M(benchmark::State& state)
{
    ensureMillion();
    // Everybody offline again, the frequencies empty.
    game_mapCreate(1);
    for (user* u = user_root; u; u = u->next) {
        u->flags = 0;
        u->frequency = nullptr;
    }
    const sys_addr from = sys_addrLoopback(40000);
    constexpr u32 COUNT = 200000;
    const u64 distinct = u64(state.range(0));
    u8 buf[256];
    char name[16];
    u32 ok = 0;
    for (auto _ : state) {
        for (u32 k = 0; k < COUNT; ++k) {
            u32 i = u32(((u64(k) % distinct) * 2654435761u) % MILLION);
            bench::nameOf(name, "a", i);
            handle(buf, bench::buildLogin(buf, k, name, PASSWORD), from);
            ok += bench::replyType(lastReply) == TYPE_LOGINOK;
        }
    }
    if (ok != COUNT * state.iterations())
        state.SkipWithError("logins failed");
    state.SetItemsProcessed(state.iterations() * COUNT);
}
BENCHMARK(BM_Login1M)->Arg(10000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FindByName1M(benchmark::State& state)
{
    ensureMillion();
    char name[16];
    u32 k = 0;
    for (auto _ : state) {
        bench::nameOf(name, "a", u32((u64(++k) * 2654435761u) % MILLION));
        benchmark::DoNotOptimize(user_findByWord(name));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByName1M);

std::string dbPath()
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tarnwick-bench-" + std::to_string(getpid()) + ".db";
}

// A whole save of a million accounts: temporary file, fsync, rename.
void BM_Save1M(benchmark::State& state)
{
    ensureMillion();
    const std::string path = dbPath();
    for (auto _ : state)
        if (!user_saveTo(path.c_str()))
            state.SkipWithError("save failed");
    state.SetItemsProcessed(state.iterations() * MILLION);
}
BENCHMARK(BM_Save1M)->Iterations(3)->Unit(benchmark::kMillisecond);

// A load of that file into an empty registry, name index included.
void BM_Load1M(benchmark::State& state)
{
    ensureMillion();
    const std::string path = dbPath();
    if (!user_saveTo(path.c_str()))
        return state.SkipWithError("save failed");
    for (auto _ : state) {
        state.PauseTiming();
        game_mapCreate(1);  // frequencies hold the records about to go
        store_resetForTest();
        state.ResumeTiming();
        user_loadFrom(path.c_str());
    }
    if (user_total != MILLION)
        state.SkipWithError("load incomplete");
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * MILLION);
}
BENCHMARK(BM_Load1M)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
