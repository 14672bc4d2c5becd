// The admin socket in-process, one round of serving at a time on the test
// clock, served by a thread of its own and as file events of the network
// loop: a client that never reads holds up nobody, a full table makes room
// for a newcomer, quiet connections time out, and a client that has finished
// sending still gets every reply.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "platform/clock.h"
#include "platform/local.h"
#include "net/loop.h"
#include "net/sender.h"
#include "server/admin.h"
#include "support/e2e.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "server/server_testing.h"

namespace {

constexpr u32 START = 0xFFFFF000u;  // close to the wrap of the tick count
// README's figures, not the code's constants: eight connections, 4,096 bytes
// of input not yet run, 10 minutes of quiet.
constexpr int CLIENTS = 8;
constexpr std::size_t UNRUN_INPUT = 4096;
constexpr u32 IDLE_MS = 10 * 60 * 1000;
const std::string HELP_REPLY = std::string("  list <all/online/banned/map/*user*>\n  ban <user>\n");

// Who serves the socket: its own thread's rounds, or turns of the loop.
enum class Served { byItsThread, byTheLoop };

// One round of serving, waiting up to `ms`.
bool (*serveStepOf(Served how))(int)
{
    if (how == Served::byItsThread)
        return admin_serveStep;
    return [](int ms) {
        net_turn(ms);
        return true;
    };
}

bool (*serveStep)(int) = admin_serveStep;

struct AdminSocket : ::testing::TestWithParam<Served> {
    std::string dir, path;
    std::vector<int> fds;

    void SetUp() override
    {
        if (GetParam() == Served::byTheLoop && !admin_canAttach())
            GTEST_SKIP() << "the loop's wait takes no local sockets here";
        store_resetForTest();
        sys_tickUseTestClock(START);
        dir = e2e::makeTempDir();
        path = dir + "/admin.sock";
        ASSERT_TRUE(admin_open(path.c_str()));
        serveStep = serveStepOf(GetParam());
        if (GetParam() == Served::byTheLoop) {
            net_loopStart(START);
            admin_attach();
        }
    }
    void TearDown() override
    {
        for (int fd : fds)
            sys_localClose(fd);
        store_setHold(store_hold::syncs, false);  // should a test have stopped while held
        journal_close();
        store_testHooks.ownSavesHeld = false;
        admin_resetForTest();
        if (GetParam() == Served::byTheLoop) {
            net_passWait();
            net_loopStart(0);
        }
        serveStep = admin_serveStep;
        e2e::removeTree(dir);
        sys_tickUseRealClock();
        store_resetForTest();
    }

    // A new connection, taken in by the server.
    int connect()
    {
        std::string reason;
        int fd = sys_localConnect(path.c_str(), reason);
        EXPECT_GE(fd, 0) << reason;
        fds.push_back(fd);
        serveStep(100);
        return fd;
    }
    static void say(int fd, const std::string& text)
    {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Serves rounds (at most `rounds`), reading what `fd` is sent, until
    // `done` holds for it. Returns what was read; `closed` tells whether the
    // server closed the connection.
    static std::string serveUntil(int fd, const std::function<bool(const std::string&)>& done, bool* closed = nullptr,
                                  int rounds = 2000)
    {
        std::string got;
        for (int i = 0; i < rounds && !done(got); ++i) {
            serveStep(10);
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, std::size_t(n));
            if (n == 0) {
                if (closed)
                    *closed = true;
                break;
            }
        }
        return got;
    }
    static bool isClosed(int fd)
    {
        bool closed = false;
        serveUntil(fd, [](const std::string&) { return false; }, &closed, 20);
        return closed;
    }
    static std::size_t replies(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\0')); }

    // Enough users that "list all" is longer than a socket holds.
    static void addUsers(int n)
    {
        for (int i = 0; i < n; ++i) {
            u32 uid;
            user* u = user_add(&uid);
            std::snprintf(reinterpret_cast<char*>(u->name), 16, "user%06d", i);
            user_indexName(u);
        }
    }
};

}  // namespace

TEST_P(AdminSocket, AClientThatNeverReadsHoldsUpNobody)
{
    addUsers(20000);  // about 450 KB a listing
    int hog = connect();
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "list all\n";
    say(hog, many);
    serveStep(10);
    int other = connect();
    say(other, "help\n");
    std::string got = serveUntil(other, [](const std::string& s) { return replies(s) == 1; });
    ASSERT_EQ(replies(got), 1u);
    EXPECT_EQ(got.compare(0, HELP_REPLY.size(), HELP_REPLY), 0);
    EXPECT_EQ(admin_clientCountForTest(), 2) << "the one that does not read stays, with one reply waiting";
    // Once it reads, every reply comes, whole and in order.
    std::string all = serveUntil(hog, [](const std::string& s) { return replies(s) == 20; }, nullptr, 100000);
    ASSERT_EQ(replies(all), 20u);
    EXPECT_EQ(all.substr(0, all.find('\0')), all.substr(all.find('\0') + 1, all.find('\0')));
}

// On the loop a listing is made a slice at a time as its reader takes it, so
// a reader that stops holds about one slice, not the whole listing.
TEST_P(AdminSocket, AListingIsMadeAsItsReaderTakesIt)
{
    if (GetParam() != Served::byTheLoop)
        GTEST_SKIP() << "its own thread holds a whole reply";
    addUsers(20000);  // about 450 KB
    int fd = connect();
    say(fd, "list all\n");
    for (int i = 0; i < 200; ++i)
        serveStep(1);
    EXPECT_LT(admin_unsentMostForTest(), std::size_t(160000));
    std::string got = serveUntil(fd, [](const std::string& s) { return replies(s) == 1; }, nullptr, 100000);
    ASSERT_EQ(replies(got), 1u);
    EXPECT_GT(got.size(), std::size_t(400000));
    EXPECT_EQ(got.compare(got.size() - 22, 22, std::string("  Total users: 20000\n") + '\0'), 0);
}

// On the loop a save is started and answered later, by a job the store's
// writer posts back: while the writer is stuck (a slow disk), the loop goes
// on answering another connection.
TEST_P(AdminSocket, ASaveIsAnsweredLaterAndTheLoopServesMeanwhile)
{
    if (GetParam() != Served::byTheLoop)
        GTEST_SKIP() << "its own thread waits for the save";
    const std::string db = dir + "/server.db";
    user_loadFrom(db.c_str());
    store_testHooks.ownSavesHeld = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(journal_open((dir + "/server.journal").c_str(), db.c_str()));
    testing::internal::GetCapturedStderr();
    addUsers(3);
    store_setHold(store_hold::syncs, true);
    int saver = connect();
    say(saver, std::string(ADMIN_HINTS_LINE) + "\nsave\n");
    // The loop runs the save's copies until the writer is stuck in its sync.
    auto inSync = [] {
        std::lock_guard<std::mutex> g(store_testHooks.lock);
        return store_testHooks.inSync;
    };
    for (int i = 0; i < 2000 && !inSync(); ++i)
        serveStep(1);
    ASSERT_TRUE(inSync());
    int other = connect();
    say(other, "help\n");
    EXPECT_EQ(replies(serveUntil(other, [](const std::string& s) { return replies(s) == 1; })), 1u);
    EXPECT_EQ(replies(serveUntil(saver, [](const std::string&) { return false; }, nullptr, 20)), 0u)
        << "no answer while the writer is stuck";
    store_setHold(store_hold::syncs, false);
    const std::string got = serveUntil(saver, [](const std::string& s) { return replies(s) == 2; });
    ASSERT_EQ(replies(got), 2u);
    EXPECT_EQ(got.substr(0, 1), std::string(1, '\0')) << "save prints nothing";
    EXPECT_NE(got.find("saved 3 accounts to "), std::string::npos) << got;
}

TEST_P(AdminSocket, AFullTableMakesRoomByClosingTheQuietestConnection)
{
    std::vector<int> idle;
    for (int i = 0; i < CLIENTS; ++i) {
        idle.push_back(connect());
        sys_tickAdvance(1000);
    }
    say(idle[0], "help\n");  // the first is no longer the quietest
    ASSERT_EQ(replies(serveUntil(idle[0], [](const std::string& s) { return replies(s) == 1; })), 1u);
    int late = connect();
    say(late, "help\n");
    EXPECT_EQ(replies(serveUntil(late, [](const std::string& s) { return replies(s) == 1; })), 1u);
    EXPECT_EQ(admin_clientCountForTest(), CLIENTS);
    EXPECT_TRUE(isClosed(idle[1]));
    EXPECT_FALSE(isClosed(idle[0]));
    EXPECT_FALSE(isClosed(idle[2]));
}

TEST_P(AdminSocket, AQuietConnectionIsClosedAfterTheIdleTimeOut)
{
    int fd = connect();
    sys_tickAdvance(IDLE_MS - 1);
    EXPECT_FALSE(isClosed(fd));
    say(fd, "help\n");
    ASSERT_EQ(replies(serveUntil(fd, [](const std::string& s) { return replies(s) == 1; })), 1u);
    sys_tickAdvance(IDLE_MS - 1);
    EXPECT_FALSE(isClosed(fd)) << "the command counted as traffic";
    sys_tickAdvance(1);
    EXPECT_TRUE(isClosed(fd));
    EXPECT_EQ(admin_clientCountForTest(), 0);
}

// Input that has not run yet is held up to 4,096 bytes; a byte more ends
// the connection.
TEST_P(AdminSocket, UnrunInputBeyondTheLimitEndsTheConnection)
{
    for (const std::size_t bytes : {UNRUN_INPUT, UNRUN_INPUT + 1}) {
        SCOPED_TRACE(bytes);
        int fd = connect();
        say(fd, std::string(bytes, 'x'));  // no line end: none of it runs
        EXPECT_EQ(isClosed(fd), bytes > UNRUN_INPUT);
        sys_localClose(fd);
        fds.pop_back();
        for (int i = 0; i < 5 && admin_clientCountForTest() > 0; ++i)
            serveStep(10);
        EXPECT_EQ(admin_clientCountForTest(), 0);
    }
}

TEST_P(AdminSocket, AClientThatHasFinishedSendingGetsEveryReply)
{
    addUsers(20000);
    int fd = connect();
    say(fd, "list all\nhelp\n");
    shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string got = serveUntil(fd, [](const std::string&) { return false; }, &closed, 100000);
    EXPECT_TRUE(closed);
    ASSERT_EQ(replies(got), 2u);
    EXPECT_NE(got.find("  Total users: 20000\n"), std::string::npos);
    EXPECT_EQ(admin_clientCountForTest(), 0);
}

INSTANTIATE_TEST_SUITE_P(Served, AdminSocket, ::testing::Values(Served::byItsThread, Served::byTheLoop),
                         [](const testing::TestParamInfo<Served>& i) {
                             return std::string(i.param == Served::byItsThread ? "ByItsThread" : "ByTheLoop");
                         });
