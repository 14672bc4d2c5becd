// The operator's lines in-process: event lines for registrations, logins,
// time-outs, kicks, bans and announcements (and none while disabled), their
// timestamps and escaping; announcements in the chat rings; console hints;
// the map warnings of start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/events.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "server/console.h"
#include "server/console_hint.h"
#include "server/report.h"
#include "support/e2e.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

using Bytes = std::vector<u8>;
using e2e::Packet;

// Drives the server in-process with hand-built packets, console lines and a test clock, and reads
// back the event lines, the replies and the chat state. A packet goes straight to the datagram
// handler, replies land in this list through the send hook, and event lines go to a temporary file
// that the fixture parses. Time moves only when a test sets the clock, so time-outs and ten-second
// windows fall on exact milliseconds. The tests at the end need no fixture and check timestamps,
// console hints and map warnings as plain functions.
std::vector<Bytes> sent;
// Copies the bytes, so a test can read a reply after the call that sent it has returned. The
// address is dropped because the packets here all come from HOME.
void capture(const u8* data, int len, const sys_addr&) { sent.emplace_back(data, data + len); }

const sys_addr HOME = sys_addrMake(0x0100007Fu, 4000);  // 127.0.0.1:4000
constexpr u32 START = 1000;

// Setup puts the test clock at START before the loop starts with the same time, then hooks the
// output and turns events on. Teardown undoes this and ends by returning to the real clock.
struct OperatorLines : ::testing::Test {
    std::FILE* lines = nullptr;
    void SetUp() override
    {
        core_resetForTest();
        server_mapTotal = 2;
        ASSERT_TRUE(game_mapCreate(2));
        store_resetForTest();
        // A global count that would otherwise carry over from earlier tests; the announcement test
        // expects exact totals.
        chat_total = 0;
        sys_tickUseTestClock(START);
        net_loopStart(START);
        net_setSendHook(capture);
        lines = std::tmpfile();
        event_redirectForTest(lines);
        event_enable(true);
    }
    void TearDown() override
    {
        // Pending lines are written out while the file is still open. The redirect is lifted
        // before fclose, so no later line can reach a closed stream.
        event_flush();
        event_enable(false, false);
        event_redirectForTest(nullptr);
        std::fclose(lines);
        net_setSendHook(nullptr);
        net_loopStart(0);
        game_mapDestroy();
        store_resetForTest();
        core_resetForTest();
        sys_tickUseRealClock();
    }
    // The event lines written so far, each without its timestamp.
    std::vector<std::string> written()
    {
        // Reads the whole file from its start each time, so callers who want just the new lines
        // skip the number they saw before. Reading to the end also leaves the stream where the
        // next event line is appended.
        event_flush();
        std::rewind(lines);
        std::vector<std::string> out;
        char buf[1024];
        const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*)\n$)");
        while (std::fgets(buf, sizeof buf, lines)) {
            std::smatch m;
            std::string line = buf;
            EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
            // A line without a valid timestamp has already failed the check above; it is kept
            // whole so the comparison shows it too.
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
        return out;
    }
    static void handle(const Packet& p)
    {
        Bytes d = p.bytes();
        {
            net_handleDatagram(d.data(), int(d.size()), HOME);
        }
    }
    // Registers and then logs in with the same password, which writes two event lines for a new
    // user. Tests that count lines rely on this. The result is null when no user of that name
    // exists afterwards.
    static user* online(const std::string& name)
    {
        Packet r;
        r.type = TYPE_REGISTER;
        r.stamp = 1;
        r.name(name).password("secret");
        handle(r);
        Packet l;
        l.type = TYPE_LOGIN;
        l.version(1).name(name).password("secret");
        handle(l);
        return user_findByWord(name.c_str());
    }
    // Returns what the command printed. Event lines caused by the command go to the fixture's file
    // and are read with written().
    static std::string console(const std::string& line)
    {
        std::FILE* out = std::tmpfile();
        console_execute(line.c_str(), out);
        std::rewind(out);
        std::string s;
        char buf[512];
        while (std::fgets(buf, sizeof buf, out))
            s += buf;
        std::fclose(out);
        return s;
    }
};

TEST_F(OperatorLines, EachEventGetsOneLine)
{
    user* a = online("alice");
    ASSERT_NE(a, nullptr);
    online("bob");
    online("carol");
    EXPECT_EQ(console("kick bob"), "");
    console("kick bob");  // offline by now: nothing happens, no line
    console("ban carol");
    console("unban carol");
    // One millisecond past the ten seconds since alice was last heard. Bob and carol were logged
    // out by the kick and the ban, and unban does not log carol in again, so alice alone times
    // out.
    sys_tickSet(START + 10001);
    {
        tick_pass(START + 10001);
    }
    EXPECT_EQ(written(), (std::vector<std::string>{
                             "register alice (uid 0) from 127.0.0.1:4000",
                             "login alice (uid 0) from 127.0.0.1:4000 on map 0",
                             "register bob (uid 1) from 127.0.0.1:4000",
                             "login bob (uid 1) from 127.0.0.1:4000 on map 0",
                             "register carol (uid 2) from 127.0.0.1:4000",
                             "login carol (uid 2) from 127.0.0.1:4000 on map 0",
                             "kick bob (uid 1): logged out",
                             "ban carol (uid 2): logged out",
                             "unban carol (uid 2)",
                             "time-out alice (uid 0): nothing heard for 10 s, logged out",
                         }));
}

// A few time-outs of one pass get a line each; more fold into one line.
TEST_F(OperatorLines, ManyTimeOutsOfOnePassFoldIntoOneLine)
{
    // Both rows share one store, so the second row's uids go on from 3. Its 50 registrations write
    // 20 lines and hold back 30, and so do its logins. The held counts come out ahead of the
    // time-out line, which names three users and counts the other 47.
    const struct {
        const char* prefix;
        int users;
        std::vector<std::string> lines;
    } cases[] = {
        {"few", 3, {"time-out few0 (uid 0): nothing heard for 10 s, logged out",
                    "time-out few1 (uid 1): nothing heard for 10 s, logged out",
                    "time-out few2 (uid 2): nothing heard for 10 s, logged out"}},
        // 50 registrations and logins at once: 20 of each, then their counts.
        {"bot", 50, {"register: 30 more lines in 10 s, not shown", "login: 30 more lines in 10 s, not shown",
                     "time-out of 50 users: nothing heard for 10 s, logged out: bot0 (uid 3), bot1 (uid 4), "
                     "bot2 (uid 5) and 47 more"}},
    };
    u32 now = START;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.users);
        sys_tickSet(now);
        for (int i = 0; i < c.users; ++i)
            online(c.prefix + std::to_string(i));
        // Taken after the logins, so the lines written while users came online are left out of the
        // comparison.
        const std::size_t before = written().size();
        // The second row starts where the first ended, past the first ten-second window, so it has
        // a full burst of 20 again.
        now += 10001;
        sys_tickSet(now);
        {
            tick_pass(now);
        }
        std::vector<std::string> w = written();
        EXPECT_EQ(std::vector<std::string>(w.begin() + std::ptrdiff_t(before), w.end()), c.lines);
    }
}

// One client repeating one request: the first lines of a kind in 10 s are
// written as they come, the rest counted into one line at the end; at exit
// the count of a window not yet ended is written too.
TEST_F(OperatorLines, LinesOfOneKindBeyondABurstFoldIntoACount)
{
    const std::string login = "login alice (uid 0) from 127.0.0.1:4000 on map 0";
    online("alice");
    Packet l;
    l.type = TYPE_LOGIN;
    l.version(1).name("alice").password("secret");
    // The rows run in order and share the window state. In the first window online() and 29
    // repeats make 30 logins: 20 are written and 10 held. Ten more at 5000 and one at 9999 bring
    // the held count to 21, which the first login at 10000 releases. The 22 logins at 20001 hold
    // back 2. The login at 30001 opens a window that has room for 19 more, so 23 logins at 35000
    // leave 4 for the exit call.
    const struct {
        u32 at;     // ms after the start
        int logins;
        std::vector<std::string> lines;
        bool exiting = false;  // the shutdown's call after the logins
    } cases[] = {
        {0, 29, std::vector<std::string>(19, login)},  // 20 in all with online()'s
        {5000, 10, {"kick alice (uid 0): logged out"}},  // another kind is written on
        {9999, 1, {}},
        {10000, 2, {"login: 21 more lines in 10 s, not shown", login, login}},  // a new window
        {20000, 0, {}},  // nothing held back
        {20001, 22, std::vector<std::string>(20, login)},
        {30001, 0, {}},  // the count waits for the next line (or the fold thread's wake)
        {30001, 1, {"login: 2 more lines in 10 s, not shown", login}},
        {35000, 23, std::vector<std::string>(19, login)},
        {35000, 0, {"login: 4 more lines in 10 s, not shown"}, true},  // 5 s early, at exit
        {35000, 0, {}, true},  // once
    };
    std::size_t before = 2;  // online()'s register and login lines
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        sys_tickSet(START + c.at);
        for (int i = 0; i < c.logins; ++i)
            handle(l);
        // A kick has a count of its own, so its line appears although logins are being held back.
        if (c.at == 5000)
            console("kick alice");
        if (c.exiting)
            event_writeHeldBack();
        std::vector<std::string> w = written();
        // Guards the slice below, whose start would lie past the end if lines had gone missing.
        ASSERT_GE(w.size(), before);
        EXPECT_EQ(std::vector<std::string>(w.begin() + std::ptrdiff_t(before), w.end()), c.lines);
        before = w.size();
    }
}

TEST_F(OperatorLines, DisabledWritesNothing)
{
    // Overrides the fixture's setup. The login and the kick still take effect; just their lines
    // are missing.
    event_enable(false);
    online("alice");
    console("kick alice");
    EXPECT_TRUE(written().empty());
}

TEST_F(OperatorLines, NamesAndTextsAreEscaped)
{
    user* a = online("alice");
    console("setName alice a\x1b[2Jb\\");
    console("kick " + std::string("a\x1b[2Jb\\"));
    ASSERT_NE(a, nullptr);
    std::vector<std::string> w = written();
    ASSERT_FALSE(w.empty());
    // The backslash is escaped too, so a name that spells out \x1B cannot be mistaken for an
    // escaped control byte. Event lines use upper-case hex digits, unlike the terminal text of the
    // console.
    EXPECT_EQ(w.back(), "kick a\\x1B[2Jb\\x5C (uid 0): logged out");
}

TEST_F(OperatorLines, AnnouncementEntersTheChatOfEveryFrequencyWithUsers)
{
    user* a = online("alice");
    ASSERT_NE(a, nullptr);
    console("announce back in five minutes");
    frequency* f = a->frequency;
    ASSERT_NE(f, nullptr);
    // chatIndex is the slot to be written next, so the newest message lies one before it. Adding
    // FREQ_CHATS first keeps the sum from going below zero: index 0 leads to the last slot.
    u8 s = u8((f->chatIndex + FREQ_CHATS - 1) % FREQ_CHATS);
    // An announcement has no user behind it and carries this value in place of a uid.
    EXPECT_EQ(f->chatUid[s], 0xFFFFFFFFu);
    EXPECT_EQ(f->chatCid[s], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(f->chatText[s]), "back in five minutes");
    EXPECT_EQ(chat_total, 1u);

    // The client fetches it as any message: 12 answered by 232.
    Packet rq;
    rq.type = TYPE_CHATREQUEST;
    rq.uid = a->uid;
    // The request has to carry the session hash from alice's login, so it is copied from her
    // record.
    rq.hash(Bytes(a->sessionHash, a->sessionHash + 8)).cid(0);
    // Drops the replies to the registration and the login, so the one packet left is the answer to
    // this request.
    sent.clear();
    handle(rq);
    ASSERT_EQ(sent.size(), 1u);
    // The message type lies at byte 12 of the reply and the sender's uid at byte 20, both
    // little-endian.
    EXPECT_EQ(le32_read(&sent[0][12]), u32(TYPE_CHATMESSAGE));
    EXPECT_EQ(le32_read(&sent[0][20]), 0xFFFFFFFFu);

    // A frequency whose users all left gets nothing; an empty text posts nothing.
    console("kick alice");
    console("announce ");
    console("announce second");
    // Neither later announcement raised the total: one had no text, the other found no frequency
    // with users.
    EXPECT_EQ(chat_total, 1u);
    std::vector<std::string> w = written();
    EXPECT_EQ(w[2], "announce \"back in five minutes\" posted to the chat of 1 frequency");
    EXPECT_EQ(w.back(), "announce \"second\" posted to the chat of 0 frequencies");
}

TEST(EventTextTest, TimestampsInUtc)
{
    // The dates cover the calendar's edges: 2000 has a 29 February, 2100 has none, and -1 must
    // step back into 1969 instead of being cut to zero.
    struct {
        i64 seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1798761599, "2026-12-31T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_timeText(c.seconds), c.text) << c.seconds;
    // The address is read from its low byte up: C0, A8, 01, 02 give 192.168.1.2.
    EXPECT_EQ(event_addrText(0x0201A8C0u, 10101), "192.168.1.2:10101");
}

TEST(ConsoleHintTest, HintsForLinesThatDidNothingUseful)
{
    const char* const PATTERN = "hint: list takes one user name, not a pattern (in the help, *user* stands for a "
                                "user's name or #uid); 'list all' shows every user";
    core_resetForTest();
    // The hints for setMap compare against this total, so 3 is the first number beyond it and -1
    // is read as 4294967295. No user is added here: a hint is worked out from the words of the
    // line, whether or not the name exists.
    server_mapTotal = 3;
    struct {
        const char* line;
        const char* hint;  // the whole hint; "" for none
    } cases[] = {
        {"list all", ""},
        {"  list   alice  ", ""},
        {"setMap alice 2", ""},
        {"announce", ""},
        {"", ""},
        {"lsit all", "hint: unknown command 'lsit'; 'help' lists the commands; did you mean list?"},
        {"lst all", "hint: unknown command 'lst'; 'help' lists the commands; did you mean list?"},
        {"unfrezee bob", "hint: unknown command 'unfrezee'; 'help' lists the commands; did you mean unfreeze?"},
        {"xyzzy", "hint: unknown command 'xyzzy'; 'help' lists the commands"},
        {"setName bot0003 big bob",
         "hint: setName takes one word as the name ('big'); 'bob' was dropped (a name with spaces cannot be set here)"},
        {"setName bot0003 abcdefghijklmnopq", "hint: a name holds 15 characters: 'abcdefghijklmno' is stored"},
        {"setName bot0003 big", ""},
        {"LIST all", "hint: unknown command 'LIST' (command words are case-sensitive: list)"},
        {"list", "hint: list needs more words: list <all/online/banned/map/*user*>"},
        {"ban", "hint: ban needs more words: ban <user>"},
        {"setSeq alice", "hint: setSeq needs more words: setSeq <user> <seq>"},
        {"kick", "hint: kick needs more words: kick <user>"},
        {"setMap alice 3", "hint: map 3 is beyond the map total 3 (maps 0 to 2): the user is in no frequency now"},
        {"setMap alice -1",
         "hint: map 4294967295 is beyond the map total 3 (maps 0 to 2): the user is in no frequency now"},
        {"list *", PATTERN},
        {"list al*", PATTERN},
        {"list *user*", PATTERN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_hint(c.line), c.hint) << c.line;
    core_resetForTest();
}

TEST(MapReportTest, SuspiciousFilesAreNamed)
{
    // Builds a map as if it had been loaded: a zeroed grid of w times h cells and warps that stand
    // at 0,0 and lead to map 1, which is valid for a total of 2. A row can then go wrong through
    // its size or counts alone.
    auto mapOf = [](u16 w, u16 h, u16 warps) {
        symMap m{};
        m.width = w;
        m.height = h;
        m.grid.assign(std::size_t(w) * h, 0);
        m.warpCount = warps;
        m.warps.assign(warps, warp{1, 0, 0, 1, 0, 0});
        return m;
    };
    struct {
        symMap map;
        // The file's size is given apart from the map, since a map from a short file still has its
        // full grid. A sound size is 4 bytes, one per cell, 2 more and 20 per warp: a 4 x 4 map
        // with one warp takes 42, with two warps 62.
        std::uintmax_t size;
        std::vector<std::string> problems;
    } cases[] = {
        {mapOf(4, 4, 1), 4 + 16 + 2 + 20, {}},
        {mapOf(4, 4, 1), 10, {"is shorter than its header announces (10 bytes for 4 x 4 cells; missing cells read 0)"}},
        {mapOf(4, 4, 2), 4 + 16 + 2 + 20,
         {"is shorter than its header announces (42 bytes, 62 for its 2 warps; missing warps are inert)"}},
        {mapOf(4, 4, 0), 4 + 16 + 2 + 1, {"has 1 byte after its warps (ignored)"}},
        {mapOf(0, 0, 0), 6, {"has no cells: every step on this map is refused"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(report_mapProblems(c.map, c.size, 2), c.problems) << c.size;

    // The size passed below is the exact 62 bytes, so the two bad warps are the only problems to
    // report. Map 7 is beyond the total of 2, and column 9 is outside a grid 4 wide.
    symMap far = mapOf(4, 4, 2);
    far.warps[0].targetMap = 7;
    far.warps[1].tileX = 9;
    EXPECT_EQ(report_mapProblems(far, 4 + 16 + 2 + 40, 2),
              (std::vector<std::string>{"warp 0 leads to map 7, beyond the map total 2",
                                        "warp 1 stands outside the grid (9, 0)"}));
    EXPECT_EQ(report_count(1, "warp", "warps"), "1 warp");
    EXPECT_EQ(report_count(0, "warp", "warps"), "0 warps");
}

}  // namespace
