// Sends that fail, on the network loop: datagrams from port 0 are dropped,
// failures are printed at most once a second per cause with their count, a
// session whose sends can never arrive ends, and the loop reads the time only
// once it holds the shared lock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "net/loop.h"
#include "net/sender.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "support/e2e.h"
#include "world/map.h"
#include "core/core_testing.h"
#include "platform/platform_testing.h"
#include "net/net_testing.h"

namespace {

using Bytes = std::vector<u8>;
using e2e::Packet;

const sys_addr HOME = sys_addrMake(0x0100007Fu, 4000);   // 127.0.0.1:4000
const sys_addr PORT0 = sys_addrMake(0x0100007Fu, 0);     // 127.0.0.1:0

std::mutex sentLock;
std::vector<Bytes> sent;
void capture(const u8* data, int len, const sys_addr&)
{
    std::lock_guard<std::mutex> lock(sentLock);
    sent.emplace_back(data, data + len);
}

constexpr u32 START = 1000;

struct NetSend : ::testing::Test {
    void SetUp() override
    {
        core_resetForTest();
        server_mapTotal = 1;
        ASSERT_TRUE(game_mapCreate(1));
        store_resetForTest();
        sys_tickUseTestClock(START);
        net_loopStart(START);
        sent.clear();
        net_setSendHook(capture);
        server = sys_udpOpen();
        ASSERT_GE(server, 0);
        ASSERT_TRUE(sys_udpBind(server, 0));
    }
    void TearDown() override
    {
        net_setSendHook(nullptr);
        net_passWait();
        sys_udpClose(server);
        server = -1;
        net_loopStart(0);
        game_mapDestroy();
        store_resetForTest();
        core_resetForTest();
        sys_tickUseRealClock();
    }

    static std::size_t handle(const Packet& p, const sys_addr& from)
    {
        sent.clear();
        Bytes d = p.bytes();
        {
            net_handleDatagram(d.data(), int(d.size()), from);
        }
        return sent.size();
    }
    static Packet reg(const std::string& name)
    {
        Packet p;
        p.type = TYPE_REGISTER;
        p.stamp = 1;
        p.name(name).password("secret");
        return p;
    }
    static Packet login(const std::string& name)
    {
        Packet p;
        p.type = TYPE_LOGIN;
        p.stamp = 2;
        p.version(1).name(name).password("secret");
        return p;
    }
    // Registers and logs in `name` from HOME (replies captured).
    static user* online(const std::string& name)
    {
        EXPECT_EQ(handle(reg(name), HOME), 1u);
        EXPECT_EQ(handle(login(name), HOME), 1u);
        user* u = user_findByWord(name.c_str());
        EXPECT_TRUE(u && (u->flags & USER_ONLINE));
        return u;
    }
};

}  // namespace

TEST_F(NetSend, DatagramsFromPortZeroAreDropped)
{
    EXPECT_EQ(handle(reg("alice"), PORT0), 0u);
    EXPECT_EQ(user_findByWord("alice"), nullptr) << "no account made";
    EXPECT_EQ(handle(reg("alice"), HOME), 1u);
    EXPECT_EQ(handle(login("alice"), PORT0), 0u);
    EXPECT_FALSE(user_findByWord("alice")->flags & USER_ONLINE) << "no session made";
    EXPECT_EQ(handle(login("alice"), HOME), 1u) << "the same login from a real port passes";
}

// 29 failures toward one address in one second print one line, not 29.
TEST_F(NetSend, EachCauseIsPrintedAtOnceThenOnceASecondWithItsCount)
{
    struct Step {
        u32 at;
        std::vector<int> sends;  // outcomes of sends of 20 bytes
        const char* printed;
    } steps[] = {
        {1000, std::vector<int>(29, SYS_SEND_INVALID),
         "NetSend:Error - Send <= 0 (29 times: address cannot be sent to)\n"},
        {1500, {SYS_SEND_INVALID, SYS_SEND_BUSY}, "NetSend:Error - Send <= 0\n"},  // busy: a cause of its own
        {1999, {SYS_SEND_INVALID}, ""},
        {2000, {}, "NetSend:Error - Send <= 0 (2 times: address cannot be sent to)\n"},
        {2100, {12}, "NetSend:Warning - Send(12) != a_size(20)\n"},
        {2200, {20, 20, 7, 9}, ""},
        {3100, {}, "NetSend:Warning - Send(9) != a_size(20) (2 times)\n"},
        {9000, {0}, "NetSend:Error - Send <= 0\n"},
        {9100, {}, ""},
    };
    for (const Step& s : steps) {
        testing::internal::CaptureStdout();
        for (int r : s.sends)
            EXPECT_EQ(net_reportSend(r, 20, sys_addrLoopback(9)), r > 0 ? r : -1);
        net_sendReport(s.at);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.printed) << "at " << s.at;
    }
}

// The send report is a timer of the loop that runs just before each pass, so
// its lines keep the passes' pace: ten a second with players online, the idle
// pace with nobody, and a cause's "(N times)" gathers what came in between.
// The throttle's sweep is the timer that follows each pass.
TEST_F(NetSend, TheSendReportAndTheSweepKeepThePacesOfThePasses)
{
    u32 uid;
    user* guesser = user_add(&uid);
    ASSERT_NE(guesser, nullptr);
    throttle_fail(guesser, 0x0100007Fu, START);  // runs out a minute later
    struct Step {
        u32 at;          // after START
        int failures;    // sends that failed just before
        const char* printed;
        bool passes;     // a pass runs at this turn
    } steps[] = {
        {50, 1, "", false},  // no pass due yet: the report waits for it
        {100, 0, "NetSend:Error - Send <= 0\n", true},
        // nobody online: the next pass, and report, at the idle pace
        {300, 3, "", false},
        {1099, 0, "", false},
        {1100, 0, "NetSend:Error - Send <= 0 (3 times: address cannot be sent to)\n", true},
        {1500, 2, "", false},
        {2100, 0, "NetSend:Error - Send <= 0 (2 times: address cannot be sent to)\n", true},
    };
    for (const Step& s : steps) {
        sys_tickSet(START + s.at);
        testing::internal::CaptureStdout();
        for (int i = 0; i < s.failures; ++i)
            net_reportSend(SYS_SEND_INVALID, 20, sys_addrLoopback(9));
        const i32 passes = tick.passCount;
        net_loopTurn(sys_tick());
        net_passWait();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.printed) << "at +" << s.at;
        EXPECT_EQ(tick.passCount != passes, s.passes) << "at +" << s.at;
    }
    // A minute on, the entry has run out: only a turn with a pass sweeps it.
    const u32 late = START + 2100 + THROTTLE_WINDOW;
    sys_tickSet(late);
    net_loopTurn(late);
    EXPECT_EQ(throttle_entriesForTest(), 0) << "swept after the pass";
    throttle_fail(guesser, 0x0100007Fu, late);
    sys_tickSet(late + THROTTLE_WINDOW + 10);
    tick.lastPass = late + THROTTLE_WINDOW;  // a pass just ran: none is due
    tick.nobodyOnline = false;
    net_loopTurn(late + THROTTLE_WINDOW + 10);
    EXPECT_EQ(throttle_entriesForTest(), 1) << "no pass, no sweep";
}

// A session whose address can never be sent to (port 0 here) ends after the
// first pass finds that out, with one line for its failed sends.
TEST_F(NetSend, ASessionWhoseSendsCanNeverArriveEnds)
{
    user* u = online("alice");
    user* other = online("bob");
    u->addr = PORT0;
    net_setSendHook(nullptr);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i) {
        sys_tickAdvance(100);
        net_loopTurn(sys_tick());  // the report of the pass before, then the pass
        net_passWait();
        other->lastTime = sys_tick();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "NetSend:Error - Send <= 0 (3 times: address cannot be sent to)\n");
    EXPECT_FALSE(u->flags & USER_ONLINE);
    EXPECT_TRUE(other->flags & USER_ONLINE) << "the other session goes on";
}

// A console command that keeps the loop for half a second: the pass that
// follows is stamped with the time it runs at, and no second pass follows it
// at once.
TEST_F(NetSend, TheLoopReadsTheTimeAfterALongJob)
{
    online("alice");
    auto waitFor = [](auto done, int ms) {
        for (int i = 0; i < ms && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto sentCount = [] {
        std::lock_guard<std::mutex> lock(sentLock);
        return sent.size();
    };
    sent.clear();
    u32 before = sys_tickReadsForTest();
    struct loopThread {
        std::thread t{net_listen};
        void stop()
        {
            if (!t.joinable())
                return;
            net_stopRequested = true;
            t.join();
            net_stopRequested = false;
            world_claim();
        }
        ~loopThread() { stop(); }
    } network;
    // Once the loop has started, a first pass, after which it waits on the
    // socket.
    waitFor([&] { return sys_tickReadsForTest() > before; }, 5000);
    sys_tickSet(START + 100);
    waitFor([&] { return sentCount() >= 3; }, 5000);
    ASSERT_EQ(sentCount(), 3u);
    // Outside the block below: the job still reads them once it is let go.
    std::atomic<bool> running{false}, letGo{false};
    {
        // A console command that keeps the loop: a job that runs until it
        // is let go.
        world_post([&] {
            running = true;
            while (!letGo.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        waitFor([&] { return running.load(); }, 5000);
        {
            std::lock_guard<std::mutex> l(sentLock);
            sent.clear();
        }
        // The next pass comes due while the job runs, and half a second goes
        // by: the loop is inside the job all the while (no wait is needed).
        sys_tickSet(START + 250);
        sys_tickSet(START + 750);
        letGo = true;
    }
    waitFor([&] { return sentCount() >= 3; }, 5000);
    network.stop();
    ASSERT_GE(sent.size(), 3u);
    for (const Bytes& d : sent)
        EXPECT_EQ(le32_read(&d[4]), START + 750) << "each packet of the pass carries its time";
    EXPECT_EQ(sent.size(), 3u) << "one pass";
}

// The packets of a pass that leave through the socket are byte for byte the
// ones the pass makes for each user, also when the members of a frequency
// share their packets and one of them times out halfway through the pass.
TEST_F(NetSend, PassPacketsThroughTheSocketMatchThePassItself)
{
    constexpr int USERS = 12;  // two frequencies, the second partly filled
    std::vector<int> fds;
    std::vector<user*> us;
    for (int i = 0; i < USERS; ++i) {
        int fd = sys_udpOpen();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sys_udpBind(fd, 0));
        fds.push_back(fd);
        sys_addr at = sys_addrLoopback(sys_udpLocalPort(fd));
        std::string name = "user" + std::to_string(i);
        EXPECT_EQ(handle(reg(name), at), 1u);
        EXPECT_EQ(handle(login(name), at), 1u);
        us.push_back(user_findByWord(name.c_str()));
        us.back()->x = 3.0f + float(i);
    }
    us[3]->lastTime = START - 20000;  // times out in the pass, after members before it
    for (int k = 0; k < 2; ++k) {     // a pass with chat lists, then one without
        i32 count = k == 0 ? 1 : 16;
        sys_tickSet(START + 100 * u32(k + 1));
        // The reference: the same pass made for the send hook, which sees
        // each datagram as the pass makes it.
        std::vector<user*> online = user_onlineList();
        std::vector<u32> lastTimes;
        for (user* u : us)
            lastTimes.push_back(u->lastTime);
        tick.passCount = count - 1;
        sent.clear();
        net_setSendHook(capture);
        {
            tick_pass(sys_tick());
        }
        std::vector<Bytes> want = sent;
        // Again, through the socket, from the same state.
        ASSERT_EQ(handle(login("user3"), sys_addrLoopback(sys_udpLocalPort(fds[3]))), 1u);
        us[3]->lastTime = START - 20000;
        for (std::size_t i = 0; i < us.size(); ++i)
            if (i != 3)
                us[i]->lastTime = lastTimes[i];
        tick.passCount = count - 1;
        net_setSendHook(nullptr);
        {
            tick_pass(sys_tick());
        }
        net_passWait();
        std::vector<Bytes> got;
        for (int fd : fds)
            for (;;) {
                u8 buf[SYS_UDP_MAX];
                sys_addr from;
                if (sys_udpWait(fd, -1, 0) != 1)  // loopback: in the queue once sent
                    break;
                int n = sys_udpRecv(fd, buf, sizeof buf, from);
                if (n > 0 && sys_addrPort(from) == sys_udpLocalPort(server))
                    got.emplace_back(buf, buf + n);
            }
        // Each user's packets come in order; users in list order, as sent.
        EXPECT_EQ(got, want) << "pass " << k;
        EXPECT_EQ(want.size(), std::size_t(USERS - 1) * (k == 0 ? 3 : 2)) << "pass " << k;
        net_setSendHook(capture);
        ASSERT_EQ(handle(login("user3"), sys_addrLoopback(sys_udpLocalPort(fds[3]))), 1u);
        us[3]->lastTime = START - 20000;
    }
    for (int fd : fds)
        sys_udpClose(fd);
}

// While a pass is leaving (here: held at the sender thread), the network
// thread goes on answering requests, and the next pass waits for it; then
// both leave whole and in order.
TEST_F(NetSend, RequestsAreAnsweredWhileAPassIsLeaving)
{
    int client = sys_udpOpen();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sys_udpBind(client, 0));
    const sys_addr at = sys_addrLoopback(sys_udpLocalPort(client));
    EXPECT_EQ(handle(reg("alice"), at), 1u);
    EXPECT_EQ(handle(login("alice"), at), 1u);
    user* u = user_findByWord("alice");
    ASSERT_TRUE(u);
    net_setSendHook(nullptr);
    auto waitFor = [](auto done, int ms) {
        for (int i = 0; i < ms && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    // Everything `client` gets within `ms`: {type, stamp} in arrival order.
    auto receive = [&](std::size_t want, int ms) {
        std::vector<std::pair<u32, u32>> got;
        for (int i = 0; i < ms && got.size() < want; ++i) {
            if (sys_udpWait(client, -1, 1) != 1)
                continue;
            u8 buf[SYS_UDP_MAX];
            sys_addr from;
            int n = sys_udpRecv(client, buf, sizeof buf, from);
            if (n >= 20 && sys_addrPort(from) == sys_udpLocalPort(server))
                got.emplace_back(le32_read(buf + 12), le32_read(buf + 4));
        }
        return got;
    };
    auto ask = [&](u32 stamp) {
        Packet p;
        p.type = TYPE_USERINFO;
        p.uid = u->uid;
        p.stamp = stamp;
        p.hash(Bytes(u->sessionHash, u->sessionHash + 8)).uidField(u->uid);
        Bytes d = p.bytes();
        ASSERT_EQ(sys_udpSend(client, d.data(), int(d.size()), sys_addrLoopback(sys_udpLocalPort(server))),
                  int(d.size()));
    };

    net_holdSenderForTest(true);
    u32 before = sys_tickReadsForTest();
    struct loopThread {
        std::thread t{net_listen};
        ~loopThread()
        {
            net_holdSenderForTest(false);
            net_stopRequested = true;
            t.join();
            net_stopRequested = false;
            world_claim();
        }
    } network;
    ASSERT_TRUE(waitFor([&] { return sys_tickReadsForTest() > before; }, 5000));
    // A pass falls due; once the loop has come round twice it is built.
    u32 reads = sys_tickReadsForTest();
    sys_tickSet(START + 100);
    ASSERT_TRUE(waitFor([&] { return sys_tickReadsForTest() >= reads + 3; }, 5000));
    ask(501);
    EXPECT_EQ(receive(1, 5000), (std::vector<std::pair<u32, u32>>{{TYPE_USERINFOREPLY, 501}}))
        << "answered while the pass waits to leave";
    sys_tickSet(START + 200);  // the next pass is due too, and waits
    ask(502);
    EXPECT_EQ(receive(1, 5000), (std::vector<std::pair<u32, u32>>{{TYPE_USERINFOREPLY, 502}}));
    net_holdSenderForTest(false);
    std::vector<std::pair<u32, u32>> ticks = receive(6, 5000);
    EXPECT_EQ(ticks, (std::vector<std::pair<u32, u32>>{{TYPE_LISTITEM, START + 100},
                                                        {TYPE_LISTCHAT, START + 100},
                                                        {TYPE_LISTPERSONA, START + 100},
                                                        {TYPE_LISTITEM, START + 200},
                                                        {TYPE_LISTCHAT, START + 200},
                                                        {TYPE_LISTPERSONA, START + 200}}));
    sys_udpClose(client);
}
