// The platform layer and the transport over it: the test clock across the
// wrap of the tick count, elapsed times, datagrams of the largest size and
// one byte more, batches in order, and the send reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/transport.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/platform_testing.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/udp.h"

namespace {

using Bytes = std::vector<u8>;

TEST(PlatformClock, TestClockIsSetAdvancedAndWraps)
{
    sys_tickUseTestClock(0xFFFFFF00u);
    EXPECT_EQ(sys_tick(), 0xFFFFFF00u);
    sys_tickAdvance(0xFF);
    EXPECT_EQ(sys_tick(), 0xFFFFFFFFu);
    sys_tickAdvance(2);
    EXPECT_EQ(sys_tick(), 1u);
    sys_tickSet(42);
    EXPECT_EQ(sys_tick(), 42u);
    sys_tickUseRealClock();
    u32 a = sys_tick();
    u64 m = sys_micros();
    EXPECT_LE(sys_elapsed(sys_tick(), a), 1000u);
    EXPECT_GE(sys_micros(), m);
}

TEST(PlatformClock, ElapsedIsTheAbsoluteSignedDifference)
{
    struct Case {
        u32 now, then, elapsed;
    } cases[] = {
        {100, 0, 100},
        {0, 100, 100},                    // a time ahead of now counts the same
        {5, 0xFFFFFFFBu, 10},             // across the wrap
        {0xFFFFFFFBu, 5, 10},
        {0x7FFFFFFFu, 0, 0x7FFFFFFFu},
        {0x80000000u, 0, 0x80000000u},
        {0x80000001u, 0, 0x7FFFFFFFu},    // beyond half the range it folds back
        {7, 7, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sys_elapsed(c.now, c.then), c.elapsed) << c.now << " " << c.then;
}

// A bound receiver and a sender on loopback.
struct PlatformUdp : ::testing::Test {
    int rx = -1, txFd = -1;
    sys_addr to{};
    void SetUp() override
    {
        rx = sys_udpOpen();
        txFd = sys_udpOpen();
        ASSERT_GE(rx, 0);
        ASSERT_GE(txFd, 0);
        ASSERT_TRUE(sys_udpBind(rx, 0));
        to = sys_addrLoopback(sys_udpLocalPort(rx));
    }
    void TearDown() override
    {
        net_setSendHook(nullptr);
        sys_udpClose(rx);
        sys_udpClose(txFd);
    }
    void send(std::size_t n, u8 fill)
    {
        Bytes b(n, fill);
        ASSERT_EQ(sys_udpSend(txFd, b.data(), int(n), to), int(n));
    }
};

TEST_F(PlatformUdp, AddressesKeepTheNetworkOrderBytes)
{
    sys_addr a = sys_addrMake(0x0100007Fu, 10101);
    EXPECT_EQ(a, (sys_addr{2, 0, 0x27, 0x75, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sys_addrIp(a), 0x0100007Fu);
    EXPECT_EQ(sys_addrPort(a), 10101);
    EXPECT_EQ(sys_addrLoopback(10101), a);
}

TEST_F(PlatformUdp, LargestDatagramIsDeliveredAndOneByteMoreIsDroppedWhole)
{
    u8 buf[256];
    sys_addr from{};
    EXPECT_EQ(sys_udpRecv(rx, buf, 256, from), 0) << "nothing waiting";
    send(256, 1);
    send(257, 2);
    send(20, 3);
    ASSERT_EQ(sys_udpWait(rx, -1, 1000), 1);
    EXPECT_EQ(sys_udpRecv(rx, buf, 256, from), 256);
    EXPECT_EQ(buf[255], 1);
    EXPECT_EQ(sys_addrIp(from), 0x0100007Fu);
    EXPECT_EQ(sys_addrPort(from), sys_udpLocalPort(txFd));
    ASSERT_EQ(sys_udpWait(rx, -1, 1000), 1);
    EXPECT_EQ(sys_udpRecv(rx, buf, 256, from), 0);
    ASSERT_EQ(sys_udpWait(rx, -1, 1000), 1);
    EXPECT_EQ(sys_udpRecv(rx, buf, 256, from), 20) << "the long one is gone, not split";
    EXPECT_EQ(buf[0], 3);
}

// net_recv hands out a batch one datagram per call, in arrival order, with
// the long and the empty ones as 0.
TEST_F(PlatformUdp, ReceiveHandsOutDatagramsOneAtATimeInOrder)
{
    const std::size_t sizes[] = {256, 257, 0, 20, 1000, 21};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        send(sizes[i], u8(i + 1));
    // A loopback send is in the receiver's queue once it returns.
    u8 buf[256];
    sys_addr from{};
    std::vector<int> got;
    std::vector<u8> firsts;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        int n = net_recv(rx, buf, 256, from, 50);
        got.push_back(n);
        firsts.push_back(n ? buf[0] : 0);
    }
    EXPECT_EQ(got, (std::vector<int>{256, 0, 0, 20, 0, 21}));
    EXPECT_EQ(firsts, (std::vector<u8>{1, 0, 0, 4, 0, 6}));
    EXPECT_EQ(net_recv(rx, buf, 256, from, 0), 0);
}

// A datagram sent from two pieces arrives as one, the pieces in order; a
// failed one does not keep the rest of the batch.
TEST_F(PlatformUdp, GatherSendsBothPiecesAsOneDatagram)
{
    const u8 head[5] = {1, 2, 3, 4, 5};
    const u8 body[7] = {6, 7, 8, 9, 10, 11, 12};
    const sys_addr nowhere = sys_addrMake(0x0100007Fu, 0);
    const sys_gather batch[] = {
        {&to, head, body, 5, 7},
        {&nowhere, head, body, 5, 7},
        {&to, head, body, 2, 0},  // no body
        {&to, body, body, 7, 3},  // pieces may overlap
    };
    int sent[4];
    sys_udpSendGather(txFd, batch, 4, sent);
    EXPECT_EQ(sent[0], 12);
    EXPECT_EQ(sent[1], SYS_SEND_INVALID);
    EXPECT_EQ(sent[2], 2);
    EXPECT_EQ(sent[3], 10);
    const Bytes want[] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2}, {6, 7, 8, 9, 10, 11, 12, 6, 7, 8}};
    for (const Bytes& w : want) {
        u8 buf[256];
        sys_addr from{};
        ASSERT_EQ(sys_udpWait(rx, -1, 1000), 1);
        int n = sys_udpRecv(rx, buf, 256, from);
        EXPECT_EQ(Bytes(buf, buf + n), w);
    }
}

TEST_F(PlatformUdp, QueuedSendsLeaveInOrderAtTheFlush)
{
    for (int i = 0; i < 100; ++i) {  // more than one batch
        u8 d[24] = {u8(i)};
        net_send(txFd, d, 20 + i % 5, to);
    }
    net_flush();
    u8 buf[256];
    sys_addr from{};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(sys_udpWait(rx, -1, 1000), 1) << i;
        ASSERT_EQ(sys_udpRecv(rx, buf, 256, from), 20 + i % 5);
        EXPECT_EQ(buf[0], u8(i));
    }
}

TEST(PlatformSend, EachSendFailureHasACause)
{
    int fd = sys_udpOpen();
    ASSERT_GE(fd, 0);
    u8 d[20] = {};
    EXPECT_EQ(sys_udpSend(fd, d, 20, sys_addrMake(0x0100007Fu, 0)), SYS_SEND_INVALID) << "port 0";
    sys_datagram many[2] = {{20, sys_addrMake(0x0100007Fu, 0), {}}, {20, sys_addrLoopback(9), {}}};
    int sent[2];
    sys_udpSendMany(fd, many, 2, sent);
    EXPECT_EQ(sent[0], SYS_SEND_INVALID);
    EXPECT_EQ(sent[1], 20) << "the rest of the batch still leaves";
    sys_udpClose(fd);
}

}  // namespace

// A control group's cpu.max: "quota period" allows quota / period cores,
// rounded up; "max" or a line that does not parse sets no limit.
TEST(PlatformCores, ACpuMaxLineGivesTheCoresItAllows)
{
    struct Case {
        const char* line;
        unsigned cores;
    } cases[] = {
        {"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1},
        {"400000 100000", 4}, {"", 0},                 {"100000", 0},        {"0 100000", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sys_coresOfCpuMax(c.line), c.cores) << c.line;
}

// Who besides the administrators may change a folder: what a service that
// runs as the system checks of its program's folder and its world's.
TEST(PlatformAccess, OthersWhoMayChangeAFolderAreNamed)
{
    const std::string admins = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const struct {
        const char* what;
        std::string sddl;
        const char* who;  // a part of who may change it; "" for nobody
    } descriptors[] = {
        {"the system and the administrators", admins, ""},
        {"and the installer", admins + "(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1850769019-1524924966)", ""},
        {"users may read and list", admins + "(A;OICI;0x1200a9;;;BU)", ""},
        {"authenticated users may modify (a folder made in C:\\)", admins + "(A;OICI;0x1301bf;;;AU)", "S-1-5-11"},
        {"users may add a file", admins + "(A;;0x2;;;BU)", "S-1-5-32-545"},
        {"users may add a folder", admins + "(A;;0x4;;;BU)", "S-1-5-32-545"},
        {"everyone may delete it", admins + "(A;;SD;;;WD)", "S-1-1-0"},
        {"everyone may delete what is in it", admins + "(A;;0x40;;;WD)", "S-1-1-0"},
        {"users may change its permissions", admins + "(A;;WD;;;BU)", "S-1-5-32-545"},
        {"interactive users: generic write", admins + "(A;;GW;;;IU)", "S-1-5-4"},
        {"another user: full control", admins + "(A;;FA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001"},
        {"users' rights for what is made inside only", admins + "(A;OICIIO;FA;;;BU)", ""},
        {"a right denied is no right", admins + "(D;;FA;;;BU)", ""},
        {"the owner's rights, the owner an administrator", admins + "(A;OICI;FA;;;CO)", ""},
        {"users own it", "O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "its owner"},
        {"no access list at all", "O:BA", "everyone"},
    };
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarnwick-access-" + std::to_string(sys_micros()));
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    using perms = std::filesystem::perms;
    const struct {
        const char* what;
        perms mode;
        const char* who;
    } folders[] = {
        {"a private folder", perms::owner_all, ""},
        {"others may read", perms::owner_all | perms::group_read | perms::others_read | perms::others_exec, ""},
        {"others may write", perms::all, "every user"},
    };
    std::string who, err;
    if (sys_serviceAvailable) {
        for (const auto& c : descriptors) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(sys_accessOthersInSddlForTest(c.sddl.c_str(), who, err)) << err;
            if (*c.who)
                EXPECT_NE(who.find(c.who), std::string::npos) << who;
            else
                EXPECT_EQ(who, "");
        }
    }
    // A real folder: on POSIX by its mode; on Windows as the temp folder
    // hands it down (its user's), the mode bits being POSIX's only.
    for (const auto& c : folders) {
        SCOPED_TRACE(c.what);
        if (sys_serviceAvailable && c.mode != perms::owner_all)
            continue;
        if (!sys_serviceAvailable)
            std::filesystem::permissions(dir, c.mode);
        ASSERT_TRUE(sys_accessOthersMayChange(dir.string(), who, err)) << err;
        if (*c.who)
            EXPECT_NE(who.find(c.who), std::string::npos) << who;
        else
            EXPECT_EQ(who, "");
    }
    if (!sys_serviceAvailable)
        std::filesystem::permissions(dir, perms::owner_all);
    EXPECT_FALSE(sys_accessOthersMayChange((dir / "missing").string(), who, err));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
