// The counters against what a test did in-process: datagrams dropped by
// reason, registration and login replies by code, passes and their histogram,
// saves by result; and the exposition's lines for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/clock.h"
#include "server/metrics_text.h"
#include "support/e2e.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

using Bytes = std::vector<u8>;
using e2e::Packet;

const sys_addr HOME = sys_addrMake(0x0100007Fu, 4000);
// Installed as the send hook, so replies go nowhere and no socket is needed; the tests look at the
// reply counters instead.
void discard(const u8*, int, const sys_addr&) {}

struct Metrics : ::testing::Test {
    // The test clock and the loop start at the same tick, 1000. The metrics are reset last, so
    // whatever the earlier steps count is gone and the tests can expect absolute totals such as 1.
    void SetUp() override
    {
        core_resetForTest();
        ASSERT_TRUE(game_mapCreate(1));
        store_resetForTest();
        sys_tickUseTestClock(1000);
        net_loopStart(1000);
        net_setSendHook(discard);
        metrics_resetForTest();
    }
    void TearDown() override
    {
        net_setSendHook(nullptr);
        net_loopStart(0);
        game_mapDestroy();
        store_resetForTest();
        sys_tickUseRealClock();
    }
    // Hands the bytes straight to the receive path in the calling thread, so the counters can be
    // compared as soon as it returns.
    static void handle(const Bytes& d)
    {
        net_handleDatagram(d.data(), int(d.size()), HOME);
    }
    static void handle(const Packet& p) { handle(p.bytes()); }
    static Packet reg(const std::string& name, const std::string& pass)
    {
        // Static, so it goes on rising across the tests of one process: the second "alice" differs
        // from the first in its stamp as well as its password.
        static u32 stamp = 0;
        Packet p;
        p.type = TYPE_REGISTER;
        p.stamp = ++stamp;  // never a repeat of the one before
        p.name(name).password(pass);
        return p;
    }
    // Version 1 is the one accepted here; a login with 7 gets TYPE_WRONGVERSION even when name and
    // password are right.
    static Packet login(const std::string& name, const std::string& pass, u32 version = 1)
    {
        Packet p;
        p.type = TYPE_LOGIN;
        p.version(version).name(name).password(pass);
        return p;
    }
    // Needs a newline on both sides, so a line ending in "} 1" does not match one ending in "}
    // 12". The first line of the text can never match, having no newline before it.
    static bool hasLine(const std::string& text, const std::string& line)
    {
        return text.find("\n" + line + "\n") != std::string::npos;
    }
};

TEST_F(Metrics, DropsCountedByReason)
{
    Packet headerOnly;
    headerOnly.type = 99;
    Packet nameMissing;  // announces a Name field and carries none
    nameMissing.type = TYPE_REGISTER;
    nameMissing.extraFlags = FIELD_NAME;
    Packet stranger;  // a move from a user that does not exist
    stranger.type = TYPE_MOVE;
    stranger.uid = 12345;
    // Carries its hash, map and position in full, so it passes the length checks and falls at the
    // session check.
    stranger.hash(Bytes(8, 1)).map(0).position(1, 1);

    struct Case {
        const char* what;
        Bytes datagram;
        metrics_dropReason reason;
    } cases[] = {
        {"ten bytes", Bytes(10, 0), DROP_TOO_SHORT},
        {"300 bytes", Bytes(300, 0), DROP_TOO_LONG},
        {"a field announced, not carried", nameMissing.bytes(), DROP_BAD_LENGTH},
        {"failed session check", stranger.bytes(), DROP_SESSION},
        {"type without a handler", headerOnly.bytes(), DROP_UNKNOWN_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of all the counters before the datagram. Comparing the whole array afterwards
        // shows that the expected reason rose by one and also that no other reason moved.
        u64 before[DROP_REASONS];
        for (int r = 0; r < DROP_REASONS; ++r)
            before[r] = metrics_read(metrics.dropped[r]);
        handle(c.datagram);
        for (int r = 0; r < DROP_REASONS; ++r)
            EXPECT_EQ(metrics_read(metrics.dropped[r]), before[r] + (r == c.reason ? 1 : 0)) << "reason " << r;
    }
    // Each reason was hit once since SetUp, hence the 1 in both lines.
    std::string text = metrics_format({});
    EXPECT_TRUE(hasLine(text, "tarnwick_datagrams_dropped_total{reason=\"too_short\"} 1"));
    EXPECT_TRUE(hasLine(text, "tarnwick_datagrams_dropped_total{reason=\"unknown_type\"} 1"));
}

TEST_F(Metrics, RepliesCountedByCode)
{
    // The order matters: this registration creates the account that the name-taken case and the
    // later alice logins depend on.
    handle(reg("alice", "secret"));
    handle(reg("alice", "other"));  // name taken
    handle(reg("al", "secret"));    // name too short
    // Three letters are enough for a name where two were not, so this one gets as far as the
    // password check.
    handle(reg("bob", "pw"));       // password too short
    // Sent twice so that the expected count is 2, which a counter that is merely set to 1 would
    // miss.
    handle(login("alice", "wrong"));
    handle(login("alice", "wrong"));
    handle(login("nobody", "secret"));
    handle(login("alice", "secret", 7));
    handle(login("alice", "secret"));
    // The nine datagrams above give nine replies: seven codes once and TYPE_WRONGPASSWORD twice.
    // TYPE_BANNED stays at 0, since no banned user logs in.
    const struct {
        u32 code;
        u64 count;
    } expected[] = {{TYPE_REGISTERED, 1}, {TYPE_NAMETAKEN, 1},    {TYPE_NAMESHORT, 1},
                    {TYPE_PASSWORDSHORT, 1}, {TYPE_WRONGPASSWORD, 2}, {TYPE_NOSUCHUSER, 1},
                    {TYPE_WRONGVERSION, 1},  {TYPE_LOGINOK, 1},       {TYPE_BANNED, 0}};
    for (const auto& e : expected)
        EXPECT_EQ(metrics_read(metrics.replies[e.code]), e.count) << "code " << e.code;
    std::string text = metrics_format({1, 1, 1, true, 2.5});
    EXPECT_TRUE(hasLine(text, "tarnwick_logins_total{code=\"249\",reply=\"wrong_password\"} 2"));
    EXPECT_TRUE(hasLine(text, "tarnwick_registrations_total{code=\"252\",reply=\"registered\"} 1"));
    EXPECT_TRUE(hasLine(text, "tarnwick_users_online 1"));
    EXPECT_TRUE(hasLine(text, "tarnwick_unsaved_changes 1"));
    EXPECT_TRUE(hasLine(text, "tarnwick_journal_bytes 0")) << "no journal open";
}

TEST_F(Metrics, PassHistogramIsCumulative)
{
    // Each bucket counts the passes up to its bound: 50 us is within 0.0001 s (1), the two of 300
    // us within 0.0005 s (3), 2000 us within 0.0025 s (4). The 900000 us pass exceeds 0.1 s and
    // appears in +Inf alone (5). The sum is 50 + 600 + 2000 + 900000 = 902650 us, printed as
    // 0.90265 s.
    for (u64 micros : {50u, 300u, 300u, 2000u, 900000u})
        metrics_passDone(micros);
    std::string text = metrics_format({});
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_passes_total 5"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_bucket{le=\"0.0001\"} 1"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_bucket{le=\"0.0005\"} 3"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_bucket{le=\"0.0025\"} 4"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_bucket{le=\"0.1\"} 4"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_bucket{le=\"+Inf\"} 5"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_count 5"));
    EXPECT_TRUE(hasLine(text, "tarnwick_tick_pass_duration_seconds_sum 0.90265"));
}

TEST_F(Metrics, SavesCountedByResult)
{
    std::string dir = e2e::makeTempDir();
    handle(reg("alice", "secret"));
    EXPECT_TRUE(user_saveTo((dir + "/server.db").c_str()));
    // The directory "missing" was never made, so this save cannot write its file and counts as
    // failed.
    EXPECT_FALSE(user_saveTo((dir + "/missing/server.db").c_str()));
    e2e::removeTree(dir);
    EXPECT_EQ(metrics_read(metrics.savesOk), 1u);
    EXPECT_EQ(metrics_read(metrics.savesFailed), 1u);
    EXPECT_GT(metrics_read(metrics.lastSaveUnixMs), 0u);
    std::string text = metrics_format({});
    EXPECT_TRUE(hasLine(text, "tarnwick_saves_total{result=\"ok\"} 1"));
    EXPECT_TRUE(hasLine(text, "tarnwick_saves_total{result=\"failed\"} 1"));
}

}  // namespace
