// Sending a pass of the world tick: every datagram leaves, each recipient's
// in the order they were queued, also when the pass is split among sender
// threads; and what was queued before the pass leaves first.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/pass.h"
#include "net/sender.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/system.h"
#include "platform/udp.h"
#include "platform/wake.h"
#include "net/net_testing.h"

namespace {

struct Receiver {
    int fd;
    u16 port;
};

// Everything waiting on `fd` from port `from` (other programs on the machine
// may send to a port that was theirs a moment ago). Loopback delivers a
// datagram within its send, so once the sends have returned only the first
// read may need to wait.
std::vector<std::vector<u8>> drain(int fd, u16 fromPort)
{
    std::vector<std::vector<u8>> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, got.empty() ? 1000 : 0) != 1)
            return got;
        u8 buf[SYS_UDP_MAX];
        sys_addr from;
        int n = sys_udpRecv(fd, buf, sizeof buf, from);
        if (sys_addrPort(from) == fromPort)
            got.emplace_back(buf, buf + n);
    }
}

struct NetTransport : ::testing::Test {
    int sock = -1;
    std::vector<Receiver> receivers;
    net_pass* pass = nullptr;  // the pass being filled, if one is

    void open(int count)
    {
        sock = sys_udpOpen();
        ASSERT_GE(sock, 0);
        for (int i = 0; i < count; ++i) {
            int fd = sys_udpOpen();
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sys_udpBind(fd, 0));
            receivers.push_back({fd, sys_udpLocalPort(fd)});
        }
    }
    void TearDown() override
    {
        for (const Receiver& r : receivers)
            sys_udpClose(r.fd);
        sys_udpClose(sock);
    }
    void send(int receiver, u32 word)
    {
        u8 d[8];
        le32_write(d, u32(receiver));
        le32_write(d + 4, word);
        const sys_addr to = sys_addrLoopback(receivers[std::size_t(receiver)].port);
        if (pass)
            net_passAdd(*pass, d, sizeof d, to);
        else
            net_send(sock, d, sizeof d, to);
    }
};

TEST_F(NetTransport, PassesOfEverySizeArriveWholeAndInOrderPerRecipient)
{
    // 6 datagrams for each recipient, in two runs of 3 apart from each other,
    // so the passes of 4200 datagrams are sent by several threads.
    open(700);
    for (int recipients : {1, 100, 700}) {
        pass = &net_passBegin(sock);
        for (int run = 0; run < 2; ++run)
            for (int r = 0; r < recipients; ++r)
                for (int k = 0; k < 3; ++k)
                    send(r, u32(run * 3 + k));
        net_passSend(*pass);
        pass = nullptr;
        net_passWait();
        for (int r = 0; r < recipients; ++r) {
            std::vector<std::vector<u8>> got = drain(receivers[std::size_t(r)].fd, sys_udpLocalPort(sock));
            ASSERT_EQ(got.size(), 6u) << recipients << " recipients, receiver " << r;
            for (u32 k = 0; k < 6; ++k) {
                ASSERT_EQ(le32_read(got[k].data()), u32(r));
                ASSERT_EQ(le32_read(got[k].data() + 4), k) << "receiver " << r;
            }
        }
    }
}

TEST_F(NetTransport, RepliesQueuedBeforeThePassLeaveFirst)
{
    open(1);
    send(0, 1);
    send(0, 2);
    pass = &net_passBegin(sock);
    send(0, 3);
    net_passSend(*pass);
    pass = nullptr;
    net_passWait();
    net_flush();
    std::vector<std::vector<u8>> got = drain(receivers[0].fd, sys_udpLocalPort(sock));
    ASSERT_EQ(got.size(), 3u);
    for (u32 k = 0; k < 3; ++k)
        EXPECT_EQ(le32_read(got[k].data() + 4), k + 1);
}

TEST_F(NetTransport, APassLeavesFromTheCallerWhenNoSenderThreadCanStart)
{
    open(700);
    net_senderStop();
    net_refuseThreadsForTest(true);
    pass = &net_passBegin(sock);
    for (int r = 0; r < 700; ++r)
        for (int k = 0; k < 3; ++k)
            send(r, u32(k));
    EXPECT_NO_THROW(net_passSend(*pass));
    pass = nullptr;
    net_refuseThreadsForTest(false);
    for (int r = 0; r < 700; ++r)
        ASSERT_EQ(drain(receivers[std::size_t(r)].fd, sys_udpLocalPort(sock)).size(), 3u) << "receiver " << r;
}

// The members of a frequency get copies of the first member's datagrams with
// their uid patched in; the copies share the rest of the datagram, and a word
// beyond the header gets a body of its own. Every copy and the original
// arrive byte for byte as they were made.
TEST_F(NetTransport, RepeatedDatagramsArriveWithOnlyTheirWordChanged)
{
    open(4);
    auto made = [](u8 seed, int len) {
        std::vector<u8> d(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i)
            d[std::size_t(i)] = u8(seed + i * 7);
        return d;
    };
    auto to = [&](int r) { return sys_addrLoopback(receivers[std::size_t(r)].port); };
    const std::vector<u8> first[3] = {made(1, 60), made(2, 20), made(3, 184)};
    std::vector<std::vector<u8>> want[4];
    pass = &net_passBegin(sock);
    std::size_t at = pass->count;
    for (const std::vector<u8>& d : first) {
        net_passAdd(*pass, d.data(), int(d.size()), to(0));
        want[0].push_back(d);
    }
    net_passRepeat(*pass, at, 3, 8, 0xA1B2C3D4u, to(1));  // in the header
    net_passRepeat(*pass, at, 1, 40, 0x01020304u, to(2));  // in the body
    for (int k = 0; k < 3; ++k) {
        std::vector<u8> w = first[k];
        le32_write(w.data() + 8, 0xA1B2C3D4u);
        want[1].push_back(w);
    }
    std::vector<u8> inBody = first[0];
    le32_write(inBody.data() + 40, 0x01020304u);
    want[2].push_back(inBody);
    // Datagrams made after the copies keep their own bytes too.
    std::vector<u8> later = made(9, 100);
    net_passAdd(*pass, later.data(), int(later.size()), to(3));
    want[3].push_back(later);
    net_passSend(*pass);
    pass = nullptr;
    net_passWait();
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(drain(receivers[std::size_t(r)].fd, sys_udpLocalPort(sock)), want[r]) << "receiver " << r;
}

// A network thread that waits for a leaving pass waits on the socket and its
// wake handle; the sender signals the handle once the pass has left. A pass
// nobody waits for leaves without a wake.
TEST_F(NetTransport, APassThatHasLeftWakesTheNetworkThreadWaitingForIt)
{
    open(1);
    int wake = sys_wakeOpen();
    ASSERT_GE(wake, 0);
    int before = net_wakeFd;
    net_wakeFd = wake;
    pass = &net_passBegin(sock);
    send(0, 1);
    net_passSend(*pass);
    pass = nullptr;
    net_passWait();
    EXPECT_FALSE(net_passBusy());
    EXPECT_EQ(sys_udpWait(sock, wake, 0), 0) << "nobody waited for it";

    net_holdSenderForTest(true);
    pass = &net_passBegin(sock);
    send(0, 2);
    net_passSend(*pass);
    pass = nullptr;
    EXPECT_TRUE(net_passBusy());
    EXPECT_EQ(net_passLeavingWaitMs(), 100);
    EXPECT_EQ(sys_udpWait(sock, wake, 0), 0) << "still leaving";
    net_holdSenderForTest(false);
    EXPECT_EQ(sys_udpWait(sock, wake, 10000), 2);
    net_passWait();
    EXPECT_EQ(net_passLeavingWaitMs(), 0) << "gone by now";
    net_wakeFd = before;
    EXPECT_EQ(drain(receivers[0].fd, sys_udpLocalPort(sock)).size(), 2u);
}

// How many threads send a pass follows how long the passes before took.
TEST(NetSenders, TheCountFollowsThePassesTime)
{
    using std::chrono::milliseconds;
    const milliseconds target = std::chrono::duration_cast<milliseconds>(NET_PASS_TARGET);
    struct Case {
        const char* what;
        unsigned wanted, k;
        std::size_t count;
        milliseconds took;
        unsigned next;
    } cases[] = {
        {"in time, one fewer would be late", 5, 5, 30000, target * 9 / 10, 5},
        {"quick: one fewer", 5, 5, 30000, target / 2, 4},
        {"never below one", 1, 1, 30000, target / 10, 1},
        {"late: one more", 5, 5, 30000, target * 11 / 10, 6},
        {"twice as late: twice as many", 4, 4, 30000, target * 2, 8},
        {"no more than the most", 10, 10, 30000, target * 3, 12},
        {"first measure in time: as many as it had", 0, 12, 30000, target * 19 / 20, 12},
        {"small passes say nothing", 5, 1, 500, target * 5, 5},
        {"fewer than wanted for want of work: kept", 8, 3, 3000, target / 10, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net_sendersAfter(c.wanted, c.k, c.count, c.took, 12), c.next) << c.what;
}

// A pass has a sender a core, at most twelve, and a process held to one
// processor counts one core however many the machine has.
TEST(NetSenders, SizedToTheCoresTheProcessMayUse)
{
    struct Case {
        unsigned cores, senders;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {12, 12}, {15, 12}, {64, 12}};
    for (const Case& c : cases)
        EXPECT_EQ(net_sendersForCores(c.cores), c.senders) << c.cores << " cores";
    unsigned mine = 0;
    std::thread([&] {
        cpu_set_t all, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        int first = 0;
        while (!CPU_ISSET(first, &all))
            ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        mine = sys_usableCores();
    }).join();
    EXPECT_EQ(mine, 1u);
    EXPECT_GE(sys_usableCores(), 1u);
}

// Passes handed over while the one before is still leaving arrive whole and
// in order.
TEST_F(NetTransport, PassesLeaveInOrder)
{
    open(50);
    for (u32 p = 0; p < 20; ++p) {
        pass = &net_passBegin(sock);
        for (int r = 0; r < 50; ++r)
            send(r, p);
        net_passSend(*pass);
        pass = nullptr;
    }
    net_passWait();
    for (int r = 0; r < 50; ++r) {
        std::vector<std::vector<u8>> got = drain(receivers[std::size_t(r)].fd, sys_udpLocalPort(sock));
        ASSERT_EQ(got.size(), 20u);
        for (u32 p = 0; p < 20; ++p)
            ASSERT_EQ(le32_read(got[p].data() + 4), p);
    }
}

}  // namespace
