// The platform's TCP sockets, the same cases on every platform: a listener
// on a free loopback port takes a connection and names its peer, bytes go
// both ways, a poll sees readiness and time-outs, a wake ends a poll until it
// is drained, and a peer that closes reads as the end.
#include <gtest/gtest.h>

#include <string>

#include "platform/tcp.h"
#include "platform/wake.h"

namespace {

// Bounds every wait; a poll returns as soon as its item is ready.
constexpr int WAIT_MS = 10000;

bool readable(int fd)
{
    sys_pollItem item{fd, false, false, false};
    return sys_tcpPoll(&item, 1, WAIT_MS) > 0 && item.readable;
}

// Reads until `want` bytes have come or the connection ends.
std::string recvAll(int fd, std::size_t want)
{
    std::string got;
    char buf[256];
    while (got.size() < want && readable(fd)) {
        long n = sys_tcpRecv(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n > 0)
            got.append(buf, std::size_t(n));
    }
    return got;
}

void sendAll(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        long n = sys_tcpSend(fd, text.data() + sent, text.size() - sent);
        ASSERT_GE(n, 0);
        sent += std::size_t(n);
        if (n == 0) {
            sys_pollItem item{fd, true, false, false, true};
            ASSERT_GT(sys_tcpPoll(&item, 1, WAIT_MS), 0);
        }
    }
}

struct loopbackCase {
    const char* host;
    const char* peer;
};

class PlatformTcp : public ::testing::TestWithParam<loopbackCase> {};

TEST_P(PlatformTcp, ConnectionCarriesBytesBothWaysAndEnds)
{
    const loopbackCase& c = GetParam();
    std::string reason;
    u16 port = 0;
    int listener = sys_tcpListen(c.host, 0, port, reason);
    if (listener < 0 && std::string(c.host) == "::1")
        GTEST_SKIP() << "no IPv6 loopback here: " << reason;
    ASSERT_GE(listener, 0) << reason;
    ASSERT_NE(port, 0);
    std::string peer;
    EXPECT_EQ(sys_tcpAccept(listener, peer), -1);  // nobody waiting yet

    int client = sys_tcpConnect(c.host, port, reason);
    ASSERT_GE(client, 0) << reason;
    ASSERT_TRUE(readable(listener));
    int served = sys_tcpAccept(listener, peer);
    ASSERT_GE(served, 0);
    EXPECT_EQ(peer, c.peer);

    // Nothing to read yet: the poll runs to its time-out, the read says try
    // again; there is room to write.
    char buf[16];
    sys_pollItem items[2] = {{served, false, false, false}, {served, true, false, false, true}};
    EXPECT_EQ(sys_tcpPoll(items, 1, 0), 0);
    EXPECT_FALSE(items[0].readable);
    EXPECT_EQ(sys_tcpRecv(served, buf, sizeof buf), -1);
    EXPECT_EQ(sys_tcpPoll(&items[1], 1, WAIT_MS), 1);
    EXPECT_TRUE(items[1].writable);
    EXPECT_FALSE(items[1].readable);

    sendAll(client, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recvAll(served, 18), "GET / HTTP/1.1\r\n\r\n");
    sendAll(served, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(recvAll(client, 17), "HTTP/1.1 200 OK\r\n");

    // The peer closes: readable, and the read is the end.
    sys_tcpClose(client);
    ASSERT_TRUE(readable(served));
    EXPECT_EQ(sys_tcpRecv(served, buf, sizeof buf), 0);
    sys_tcpClose(served);
    sys_tcpClose(listener);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PlatformTcp,
                         ::testing::Values(loopbackCase{"127.0.0.1", "127.0.0.1"}, loopbackCase{"::1", "::1"}));

TEST(PlatformTcpWake, AWakeEndsThePollUntilItIsDrained)
{
    int wake = sys_wakeOpen();
    ASSERT_GE(wake, 0);
    // An item without a descriptor is never ready.
    sys_pollItem items[2] = {{wake, false, false, false}, {-1, false, false, false}};
    EXPECT_EQ(sys_tcpPoll(items, 2, 0), 0);
    for (int round = 0; round < 2; ++round) {
        sys_wakeSignal(wake);
        sys_wakeSignal(wake);
        ASSERT_EQ(sys_tcpPoll(items, 2, WAIT_MS), 1) << "round " << round;
        EXPECT_TRUE(items[0].readable);
        EXPECT_FALSE(items[1].readable);
        EXPECT_EQ(sys_tcpPoll(items, 2, 0), 1);  // readable until drained
        sys_tcpWakeDrain(wake);
        EXPECT_EQ(sys_tcpPoll(items, 2, 0), 0) << "round " << round;
        EXPECT_FALSE(items[0].readable);
    }
}

TEST(PlatformTcpListen, AFailedListenGivesTheSystemsReason)
{
    std::string reason;
    u16 port = 0;
    int taken = sys_tcpListen("127.0.0.1", 0, port, reason);
    ASSERT_GE(taken, 0) << reason;
    const struct {
        const char* host;
        u16 port;
    } cases[] = {
        {"127.0.0.1", port},  // another listener has it
        {"192.0.2.1", 0},     // not this machine's address
    };
    for (const auto& c : cases) {
        reason.clear();
        u16 bound = 0;
        int fd = sys_tcpListen(c.host, c.port, bound, reason);
        EXPECT_EQ(fd, -1) << c.host;
        EXPECT_FALSE(reason.empty()) << c.host;
        sys_tcpClose(fd);
    }
    sys_tcpClose(taken);
}

}  // namespace
