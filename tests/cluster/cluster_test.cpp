// Several servers on one PostgreSQL, each in a network namespace of its own,
// players on other hosts, and the faults between them: a name registered on
// two servers at once, a player moving between servers, a server killed, a
// server cut off from the database longer than a lease, the database
// restarted during play. Each case runs in a bed of its own (ctest
// cluster_*, tests/cluster/bed.sh); waits are for events, each bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "cluster/bed.h"

#ifndef TARNWICK_SERVER_PATH
#define TARNWICK_SERVER_PATH "tarnwick-server"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using bed::Player;
using ServerPtr = std::unique_ptr<e2e::Server>;

// The server's usage, read once.
const std::string& serverHelp()
{
    static const std::string help = [] {
        const char* other = std::getenv("TARNWICK_SERVER");  // another binary, as for the other tests
        std::string line = std::string(other && *other ? other : TARNWICK_SERVER_PATH) + " --help 2>&1";
        FILE* p = popen(line.c_str(), "r");
        std::string out;
        char buf[4096];
        for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        if (p)
            pclose(p);
        return out;
    }();
    return help;
}

// Whether the server under test has the PostgreSQL store.
bool serverHasStore() { return serverHelp().find("--store") != std::string::npos; }

// Leases are shortened from their 30 s, where the server lets them be, so
// that a case waits a few seconds for one to expire, not half a minute.
bool shortLeases() { return serverHelp().find("--lease-seconds") != std::string::npos; }
int leaseMs() { return shortLeases() ? 3000 : 30000; }

// Changes reach the database within a second; a case that relies on it
// waits this long after the change it checks.
constexpr int PROMISE_MS = 1500;

// `shortLease` false: the leases keep their 30 s, for a case in which the
// database is away for a few seconds and the game must go on.
std::vector<std::string> storeArgs(const std::string& uri, bool shortLease = true)
{
    std::vector<std::string> args{"--store", uri};
    if (shortLease && shortLeases())
        args.insert(args.end(), {"--lease-seconds", "3"});
    return args;
}

std::pair<float, float> positionOf(const e2e::Reply& login)
{
    int at = login.offsetOf(e2e::F_POSITION);
    return {login.f32At(std::size_t(at)), login.f32At(std::size_t(at) + 4)};
}

int msSince(Clock::time_point t)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A login that ends up accepted, or what came instead (for the message of a
// failed case).
struct Login {
    std::optional<e2e::Reply> reply;  // the accepting reply
    int refusals = 0;                 // refusals met on the way
    std::uint32_t lastRefusal = 0;
    explicit operator bool() const { return reply.has_value(); }
    const e2e::Reply& operator*() const { return *reply; }
};
std::ostream& operator<<(std::ostream& o, const Login& l)
{
    if (l)
        return o << "accepted after " << l.refusals << " refusals";
    if (l.refusals == 0)
        return o << "no reply at all";
    return o << l.refusals << " refusals, the last " << l.lastRefusal;
}

// Logs in until the server accepts, as a client does: a login that meets a
// lease held elsewhere may be answered late (once the other server let go or
// the lease expired), refused, or not answered at all (as if lost), so it is
// sent again after a second and a half without a reply; at most `ms`.
Login loginWithin(Player& p, const std::string& name, const std::string& pass, int ms)
{
    Login l;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0)
            return l;
        auto r = p.login(name, pass, std::min(left, 1500));
        if (r && r->type == 247) {
            l.reply = r;
            return l;
        }
        if (r) {
            ++l.refusals;
            l.lastRefusal = r->type;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // refused: ask again shortly
        }
    }
}

// How long a login may take while another server's lease runs out.
int takeOverMs() { return 10000 + 2 * leaseMs(); }

// tarnwick-client's bots on host `from` against a server on host `to` for
// `seconds`: true when the run was clean (every bot logged in, no reply
// missing, no bot lost its tick packets); `out` holds their summary.
bool botsClean(const std::string& from, const std::string& to, const e2e::Server& s, int bots, int seconds,
               std::string* out)
{
#ifdef TARNWICK_CLIENT_PATH
    int status = -1;
    *out = bed::command({"exec", from, TARNWICK_CLIENT_PATH, "--host", bed::host(to).addr, "--port",
                         std::to_string(s.port()), "bots", std::to_string(bots), "--seconds", std::to_string(seconds),
                         "--world", s.dir(), "--prefix", "bot" + to},
                        &status);
    return status == 0;
#else
    (void)from, (void)to, (void)s, (void)bots, (void)seconds;
    *out = "tarnwick-client is not built";
    return false;
#endif
}

class Cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!bed::present(&why))
            GTEST_SKIP() << why;
    }

    // Why a case that needs the shared store cannot run here, or empty.
    static std::string storeMissing()
    {
        std::string why;
        if (!bed::databasePresent(&why))
            return why;
        if (!serverHasStore())
            return "the server has no --store (the PostgreSQL account store is not built in)";
        return "";
    }

    std::string database()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        database_ = "case_" + name;
        return bed::freshDatabase(database_);
    }

    // A server on `host`, kept until the case has ended, so that a failed
    // case can show what each server said.
    e2e::Server& on(const std::string& host, const std::vector<std::string>& args)
    {
        servers_.emplace_back(host, bed::startServer(bed::host(host), args));
        return *servers_.back().second;
    }
    void TearDown() override
    {
        if (!HasFailure())
            return;
        for (auto& [host, server] : servers_)
            std::printf("---- standard error of the server on %s:\n%s\n", host.c_str(), server->stderrText().c_str());
        if (database_.empty())
            return;
        // The servers' sessions on the database, and the store's tables as
        // the case left them (whatever their columns).
        int status = 0;
        std::string sessions = bed::command(
            {"psql",
             "SELECT pid, client_addr, state, wait_event_type, wait_event, xact_start, left(query, 100) "
             "FROM pg_stat_activity WHERE datname = '" + database_ + "'",
             database_},
            &status);
        std::printf("---- the database's sessions (pid, client, state, wait, transaction since, query):\n%s\n",
                    sessions.c_str());
        std::string tables = bed::command(
            {"psql", "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1", database_}, &status);
        std::istringstream in(tables);
        for (std::string table; std::getline(in, table);) {
            std::string rows = bed::command({"psql", "SELECT now(), * FROM " + table + " LIMIT 50", database_}, &status);
            std::printf("---- %s (now, then its columns):\n%s\n", table.c_str(), rows.c_str());
        }
    }
    static std::unique_ptr<Player> player(const std::string& from, const std::string& server, const e2e::Server& s)
    {
        return std::make_unique<Player>(bed::host(from), bed::host(server).addr, s.port());
    }

private:
    std::vector<std::pair<std::string, ServerPtr>> servers_;
    std::string database_;
};

#define NEED_STORE()                                                                                  \
    do {                                                                                              \
        if (std::string why = storeMissing(); !why.empty())                                           \
            GTEST_SKIP() << why;                                                                      \
    } while (0)

// The bed itself: players reach servers across the bridge, a server's link
// takes the delay and jitter set on it, a partition drops and heals.
TEST_F(Cluster, BedCarriesDelaysAndPartitions)
{
    e2e::Server& s1 = on("s1", {});
    e2e::Server& s2 = on("s2", {});
    auto p1 = player("b1", "s1", s1);
    auto p2 = player("b2", "s2", s2);
    p1->sendRegistration("walker", "secret", 1);
    ASSERT_EQ(p1->registrationReply(3000), 252u);
    ASSERT_EQ(p1->login("walker", "secret")->type, 247u);
    p2->sendRegistration("walker", "other", 1);
    EXPECT_EQ(p2->registrationReply(3000), 252u) << "two servers without a shared store know nothing of each other";
    ASSERT_EQ(p2->login("walker", "other")->type, 247u);
    ASSERT_TRUE(p1->moveTo(4.5f, 6.5f));

    bed::command({"link", "s1", "60"});
    int slow = p1->infoRoundTrip(3000);
    EXPECT_GE(slow, 110) << "60 ms each way through wirefilter (its clock rounds to the millisecond)";
    EXPECT_LT(slow, 1000);
    bed::command({"link", "s1", "20+15"});
    int minRtt = 1000, maxRtt = 0;
    for (int k = 0; k < 20; ++k) {
        int rtt = p1->infoRoundTrip(3000);
        ASSERT_GE(rtt, 0);
        minRtt = std::min(minRtt, rtt);
        maxRtt = std::max(maxRtt, rtt);
    }
    EXPECT_GE(minRtt, 10);
    EXPECT_GT(maxRtt, minRtt) << "jitter spreads the round trips";
    bed::command({"link", "s1", "0"});
    int fastest = 1000;
    for (int k = 0; k < 5; ++k)
        fastest = std::min(fastest, p1->infoRoundTrip(3000));
    EXPECT_GE(fastest, 0);
    EXPECT_LT(fastest, 60) << "no delay set: far below the 120 ms of 60 each way";

    bed::command({"link", "s1", "20+10"});
    std::string summary;
    EXPECT_TRUE(botsClean("b2", "s1", s1, 20, 3, &summary)) << "bots through 20 +- 10 ms:\n" << summary;
    bed::command({"link", "s1", "0"});

    bed::command({"partition", "b1", "s1"});
    EXPECT_EQ(p1->infoRoundTrip(1000), -1) << "the partition drops the request or its reply";
    EXPECT_GE(p2->infoRoundTrip(1000), 0) << "b2 and s2 are not cut";
    EXPECT_GT(std::stoi(bed::command({"dropped", "s1"})), 0);
    bed::command({"heal", "b1"});
    EXPECT_GE(p1->infoRoundTrip(3000), 0);
}

// One name registered on two servers at the same moment: the database
// decides, one is registered and the other told the name is taken; both
// servers then know the winner, and uids are unique across them.
TEST_F(Cluster, OneNameOnTwoServersAtOnce)
{
    NEED_STORE();
    std::string uri = database();
    e2e::Server& s1 = on("s1", storeArgs(uri));
    e2e::Server& s2 = on("s2", storeArgs(uri));
    auto p1 = player("b1", "s1", s1);
    auto p2 = player("b2", "s2", s2);
    bed::command({"link", "s1", "3+3"});
    bed::command({"link", "s2", "3+3"});
    constexpr int NAMES = 20;
    std::vector<std::string> winner(NAMES);
    for (int k = 0; k < NAMES; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "race%02d", k);
        p1->sendRegistration(name, "from-s1", std::uint32_t(k + 1));
        p2->sendRegistration(name, "from-s2", std::uint32_t(k + 1));
        std::uint32_t a = p1->registrationReply(5000), b = p2->registrationReply(5000);
        std::set<std::uint32_t> got{a, b};
        ASSERT_EQ(got, (std::set<std::uint32_t>{252, 254})) << name << ": s1 replied " << a << ", s2 " << b;
        winner[std::size_t(k)] = a == 252 ? "from-s1" : "from-s2";
    }
    std::set<std::uint32_t> uids;
    for (int k = 0; k < NAMES; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "race%02d", k);
        Player& other = winner[std::size_t(k)] == "from-s1" ? *p2 : *p1;  // the server that refused it
        auto r = other.login(name, winner[std::size_t(k)]);
        ASSERT_TRUE(r) << name;
        ASSERT_EQ(r->type, 247u) << name << ": the server that refused the name knows the winner's account";
        uids.insert(r->uid);
    }
    EXPECT_EQ(uids.size(), std::size_t(NAMES)) << "uids are unique across the servers";
}

// A player moves from server to server: each new login wins, carries what
// the player did on the server before, and the session there ends.
TEST_F(Cluster, PlayerMovesBetweenServers)
{
    NEED_STORE();
    std::string uri = database();
    std::map<std::string, e2e::Server*> servers;
    for (const char* h : {"s1", "s2", "s3"})
        servers[h] = &on(h, storeArgs(uri));
    // Each hop: the server the player logs in on next, from which host, and
    // where it walks there.
    struct Hop {
        const char* server;
        const char* from;
        float x, y;
    };
    const Hop hops[] = {{"s1", "b1", 5.5f, 7.25f}, {"s2", "b2", 9.5f, 2.5f}, {"s3", "b1", 1.5f, 12.5f},
                        {"s1", "b2", 14.5f, 3.5f}};
    std::unique_ptr<Player> before;
    std::pair<float, float> was;
    for (const Hop& hop : hops) {
        auto p = player(hop.from, hop.server, *servers[hop.server]);
        if (!before) {
            p->sendRegistration("mover", "secret", 1);
            ASSERT_EQ(p->registrationReply(5000), 252u);
            ASSERT_EQ(p->login("mover", "secret")->type, 247u);
        } else {
            auto r = loginWithin(*p, "mover", "secret", takeOverMs());
            ASSERT_TRUE(r) << "the login on " << hop.server << ": " << r;
            EXPECT_EQ(positionOf(*r), was) << hop.server << " has what the player did on the server before";
            EXPECT_TRUE(before->ticksStop(1500, takeOverMs())) << "the session before " << hop.server << " ended";
        }
        ASSERT_TRUE(p->moveTo(hop.x, hop.y)) << "on " << hop.server;
        was = {hop.x, hop.y};
        before = std::move(p);
    }
}

// A server killed with players online: what they did more than a second
// before is in the database, their leases expire, and they log in on
// another server.
TEST_F(Cluster, ServerKilledWithPlayersOnline)
{
    NEED_STORE();
    std::string uri = database();
    e2e::Server& s1 = on("s1", storeArgs(uri));
    e2e::Server& s2 = on("s2", storeArgs(uri));
    constexpr int PLAYERS = 4;
    std::vector<std::unique_ptr<Player>> on1;
    for (int k = 0; k < PLAYERS; ++k) {
        on1.push_back(player("b1", "s1", s1));
        std::string name = "killed" + std::to_string(k);
        on1.back()->sendRegistration(name, "secret", 1);
        ASSERT_EQ(on1.back()->registrationReply(5000), 252u) << name;
        ASSERT_EQ(on1.back()->login(name, "secret")->type, 247u) << name;
        ASSERT_TRUE(on1.back()->moveTo(2.5f + float(k), 3.5f));
    }
    auto lastChange = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, PROMISE_MS - msSince(lastChange))));
    ASSERT_EQ(kill(s1.pid(), SIGKILL), 0);
    EXPECT_EQ(s1.wait(5000) & 0x7f, SIGKILL);
    auto killed = Clock::now();

    for (int k = 0; k < PLAYERS; ++k) {
        auto p = player("b2", "s2", s2);
        std::string name = "killed" + std::to_string(k);
        auto r = loginWithin(*p, name, "secret", takeOverMs());
        ASSERT_TRUE(r) << name << " logs in on s2 once s1's lease has expired: " << r;
        EXPECT_EQ(positionOf(*r), std::make_pair(2.5f + float(k), 3.5f)) << name;
    }
    EXPECT_LT(msSince(killed), takeOverMs());
}

// A server cut off from the database for longer than a lease, then healed.
// Its players play on locally; one of them logs in on another server, which
// the database allows once s1's lease has expired; by then s1 has ended that
// session (never online in two worlds). After the heal s1's late write for
// that account is refused by the fence and reported, the other server's
// change stays, and s1's changes for an account nobody took reach the
// database.
TEST_F(Cluster, PartitionLongerThanALease)
{
    NEED_STORE();
    std::string uri = database();
    e2e::Server& s1 = on("s1", storeArgs(uri));
    e2e::Server& s2 = on("s2", storeArgs(uri));
    auto taken = player("b1", "s1", s1);
    auto kept = player("b1", "s1", s1);
    taken->sendRegistration("taken", "secret", 1);
    ASSERT_EQ(taken->registrationReply(5000), 252u);
    kept->sendRegistration("kept", "secret", 2);
    ASSERT_EQ(kept->registrationReply(5000), 252u);
    ASSERT_EQ(taken->login("taken", "secret")->type, 247u);
    ASSERT_EQ(kept->login("kept", "secret")->type, 247u);
    ASSERT_TRUE(taken->moveTo(3.5f, 3.5f));
    ASSERT_TRUE(kept->moveTo(4.5f, 4.5f));
    std::this_thread::sleep_for(std::chrono::milliseconds(PROMISE_MS));

    bed::command({"partition", "s1", "db"});
    ASSERT_TRUE(taken->moveTo(8.5f, 8.5f)) << "the game goes on without the database";
    ASSERT_TRUE(kept->moveTo(10.5f, 11.5f));

    auto there = player("b2", "s2", s2);
    auto r = loginWithin(*there, "taken", "secret", takeOverMs());
    ASSERT_TRUE(r) << "s2 takes the account once s1's lease has expired: " << r;
    EXPECT_EQ(positionOf(*r), std::make_pair(3.5f, 3.5f)) << "what reached the database before the cut";
    EXPECT_TRUE(taken->ticksStop(1000, 1500)) << "s1 ended the session whose lease it lost";
    ASSERT_TRUE(there->moveTo(12.5f, 1.5f));
    std::this_thread::sleep_for(std::chrono::milliseconds(PROMISE_MS));
    {
        auto late = player("b1", "s1", s1);
        auto r = late->login("taken", "secret", 2000);
        EXPECT_FALSE(r && r->type == 247) << "s1, cut off, took a login that needs the database";
    }

    bed::command({"heal", "s1"});
    // s1 writes what it kept in its journal: kept's move goes in, taken's
    // late one is refused by the fence and said so.
    bool reported = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(20); !reported && Clock::now() < deadline;) {
        std::string err = s1.stderrText();
        reported = err.find("fenced") != std::string::npos || err.find("refused the change") != std::string::npos;
        if (!reported)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reported) << "s1 reports the refused write:\n" << s1.stderrText();

    auto check = player("b2", "s2", s2);
    r = loginWithin(*check, "kept", "secret", takeOverMs());
    ASSERT_TRUE(r) << "kept logs in on s2 after the heal: " << r;
    EXPECT_EQ(positionOf(*r), std::make_pair(10.5f, 11.5f)) << "s1's change made while cut off reached the database";
    auto back = player("b1", "s1", s1);
    r = loginWithin(*back, "taken", "secret", takeOverMs());
    ASSERT_TRUE(r) << "taken logs in on s1 again: " << r;
    EXPECT_EQ(positionOf(*r), std::make_pair(12.5f, 1.5f)) << "s2's change stands; s1's late one was fenced";
}

// The database restarted during play, away for twenty rounds of play (about
// two seconds, well within the leases' 30 s): replies on both servers keep
// coming at once, the bots' run stays clean, and the changes made while it
// was away reach it afterwards.
TEST_F(Cluster, DatabaseRestartedDuringPlay)
{
    NEED_STORE();
    std::string uri = database();
    e2e::Server& s1 = on("s1", storeArgs(uri, false));
    e2e::Server& s2 = on("s2", storeArgs(uri, false));
    auto p1 = player("b1", "s1", s1);
    auto p2 = player("b2", "s2", s2);
    p1->sendRegistration("during1", "secret", 1);
    ASSERT_EQ(p1->registrationReply(5000), 252u);
    p2->sendRegistration("during2", "secret", 1);
    ASSERT_EQ(p2->registrationReply(5000), 252u);
    ASSERT_EQ(p1->login("during1", "secret")->type, 247u);
    ASSERT_EQ(p2->login("during2", "secret")->type, 247u);

    // Bots play on s1 throughout, from before the restart to after it.
    std::string botSummary;
    bool botsWereClean = false;
    std::jthread bots([&] { botsWereClean = botsClean("b1", "s1", s1, 10, 12, &botSummary); });
    bool botsIn = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); !botsIn && Clock::now() < deadline;) {
        botsIn = s1.stderrText().find("login bots10009") != std::string::npos;
        if (!botsIn)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(botsIn) << "the bots logged in on s1";

    // The database is stopped, stays away for twenty rounds of play, and
    // is started again; the players ask and move throughout.
    enum { STOPPING, DOWN, STARTING, UP };
    std::atomic<int> phase{STOPPING}, roundsDown{0}, failures{0};
    std::jthread restart([&] {
        int st = 0;
        bed::command({"db", "stop"}, &st);
        failures += st != 0;
        phase = DOWN;
        for (auto deadline = Clock::now() + std::chrono::seconds(30); roundsDown < 20 && Clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        phase = STARTING;
        bed::command({"db", "start"}, &st);
        failures += st != 0;
        phase = UP;
    });
    int worst = 0, rounds = 0, roundsUp = 0;
    float x = 0;
    // Rounds take milliseconds, stopping and starting the database seconds
    // (more on a busy machine): the bound is the time those may take.
    const auto giveUp = Clock::now() + std::chrono::seconds(180);
    while (roundsUp < 10) {
        for (Player* p : {p1.get(), p2.get()}) {
            int rtt = p->infoRoundTrip(2000);
            EXPECT_GE(rtt, 0) << "a reply went missing while the database restarted";
            worst = std::max(worst, rtt);
        }
        if (phase == DOWN) {
            x = 1.5f + float(rounds % 13);
            ASSERT_TRUE(p1->moveTo(x, 2.5f)) << "moves go on";
            ++roundsDown;
        }
        roundsUp += phase == UP;
        ++rounds;
        ASSERT_LT(Clock::now(), giveUp) << "the database's stop and start took 3 minutes";
    }
    restart.join();
    bots.join();
    EXPECT_TRUE(botsWereClean) << "bots on s1 through the restart:\n" << botSummary;
    ASSERT_EQ(failures, 0) << "bed.sh db stop / start";
    ASSERT_GE(roundsDown, 20);
    EXPECT_LT(worst, 200) << "the slowest reply while the database restarted, in ms";
    std::printf("database restart: %d rounds of play (%d with the database away), slowest reply %d ms\n", rounds,
                int(roundsDown), worst);

    std::this_thread::sleep_for(std::chrono::milliseconds(PROMISE_MS));
    auto check = player("b2", "s2", s2);
    auto r = loginWithin(*check, "during1", "secret", takeOverMs());
    ASSERT_TRUE(r) << "during1 logs in on s2: " << r;
    EXPECT_EQ(positionOf(*r), std::make_pair(x, 2.5f)) << "the last move, made while the database was away";
}

}  // namespace
