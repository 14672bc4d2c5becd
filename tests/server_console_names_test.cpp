// Console user words and names in listings: "#N" names uid N when no user
// has that exact name, and names show their control bytes escaped only when
// the output is a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "accounts/user.h"
#include "core/config.h"
#include "platform/memfile.h"
#include "platform/terminal.h"
#include "server/console.h"
#include "world/frequency.h"
#include "world/map.h"
#include "store/store_testing.h"
#include "core/core_testing.h"

namespace {

// Runs console command lines in-process against a fresh user store and a single map, and compares
// the printed text byte for byte. The fixture's add appends users, whose uids count up from 0 in
// call order, so the "#N" cases depend on the order of those calls. Its run helper sends the line
// to console_execute with a memory stream as output and an escape flag standing for a terminal.
// The last test needs no store and checks the escaping function directly.
struct ConsoleNames : ::testing::Test {
    void SetUp() override
    {
        store_resetForTest();
        core_resetForTest();
        server_mapTotal = 1;
        ASSERT_TRUE(game_mapCreate(1));
    }
    void TearDown() override
    {
        store_resetForTest();
        game_mapDestroy();
        core_resetForTest();
    }
    // The name goes in as raw bytes, at most 16, so a test can give it control bytes. It is
    // indexed after the copy, since the index has to see the finished name.
    static user* add(const std::string& name, i32 exp = 0)
    {
        u32 uid;
        user* u = user_add(&uid);
        std::memcpy(u->name, name.data(), std::min<std::size_t>(name.size(), 16));
        u->exp = exp;
        user_indexName(u);
        return u;
    }
    static std::string run(const std::string& line, bool escape = false)
    {
        sys_memFile out;
        EXPECT_TRUE(sys_memOpen(out));
        console_execute(line.c_str(), out.f, escape);
        return sys_memClose(out);
    }
};

const std::string NO_USER = "  Console:Error - User does not exist\n";

}  // namespace

TEST_F(ConsoleNames, HashNumberNamesAUserByUidWhenNoNameMatches)
{
    add("alice", 10);
    // The space splits this name into two words on a command line, so "list bob" misses it and
    // "#1" is the way to reach it.
    user* spaced = add("bob x", 11);
    add("#0", 12);        // uid 2: a user whose name is a hash word
    add("\x1b[2J", 13);   // uid 3
    struct Case {
        const char* line;
        // The Exp value tells which user was found: 10 to 13 for uids 0 to 3. "#0" therefore
        // prints 12, from the user with that name, and not 10 from uid 0.
        std::string out;
    } cases[] = {
        {"list #1", "  On?: 0\n  Exp: 11\n  Map: 0\n  IP: 00000000\n"},
        {"list #0", "  On?: 0\n  Exp: 12\n  Map: 0\n  IP: 00000000\n"},  // the exact name wins
        {"list #3", "  On?: 0\n  Exp: 13\n  Map: 0\n  IP: 00000000\n"},
        {"list #2", "  On?: 0\n  Exp: 12\n  Map: 0\n  IP: 00000000\n"},
        {"list #4", NO_USER},
        {"list #", NO_USER},
        {"list #1x", NO_USER},
        {"list #-1", NO_USER},
        {"list #+1", NO_USER},
        {"list #4294967297", NO_USER},  // beyond 32 bits, not wrapped to 1
        {"list bob", NO_USER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.line), c.out) << c.line;
    // A command that succeeds prints nothing, so its effect is checked on the record.
    EXPECT_EQ(run("ban #1"), "");
    EXPECT_TRUE(spaced->flags & USER_BANNED);
    EXPECT_EQ(run("setExp #3 77"), "");
    EXPECT_EQ(user_find(3)->exp, 77);
    EXPECT_EQ(run("ban alice x"), "") << "words after the user are ignored, as before";
    EXPECT_TRUE(user_find(0)->flags & USER_BANNED);
}

TEST_F(ConsoleNames, ControlBytesAreEscapedOnlyForATerminal)
{
    user* a = add("a\x1b[2Jb");
    add(std::string("x\ny\x7f\x01", 5));
    // One of the two users stands on the map, so "list map" shows one name while "list all" shows
    // both.
    map_addUser(0, a);
    EXPECT_EQ(run("list all"), std::string("  0: a\x1b[2Jb:00000000\n  1: x\ny\x7f\x01:00000000\n  Total users: 2\n"))
        << "byte for byte into a pipe or a file";
    // The line ends of the listing itself stay, while the line feed inside a name turns into \x0a,
    // so a name cannot start a line of its own on the terminal.
    EXPECT_EQ(run("list all", true), "  0: a\\x1b[2Jb:00000000\n  1: x\\x0ay\\x7f\\x01:00000000\n  Total users: 2\n");
    EXPECT_EQ(run("list map"), "  Map: 0\n    Freq: 0\n      U:a\x1b[2Jb\n      I:\n  Total maps: 1\n");
    EXPECT_EQ(run("list map", true), "  Map: 0\n    Freq: 0\n      U:a\\x1b[2Jb\n      I:\n  Total maps: 1\n");
}

TEST(TerminalText, ControlBytesBecomeHexAndTheRestStays)
{
    struct Case {
        // Inputs with a NUL carry their length. Literals are split after \x9b because a following
        // "2" would be read as another hex digit.
        std::string in;
        // With true a line feed passes through; a carriage return is escaped either way.
        bool keepLines;
        std::string out;
    } cases[] = {
        {"plain text ~", false, "plain text ~"},
        {std::string("\0\x1f\x20\x7e\x7f\x80\xff", 7), false, "\\x00\\x1f ~\\x7f\\x80\xff"},
        {"C1 \x9b" "2J \x85 \x9f \xa0", false, "C1 \\x9b2J \\x85 \\x9f \xa0"},    // C1 bytes of their own
        {"\xc2\x9b" "2J \xc2\x85 \xc2\xa0", false, "\\xc2\\x9b2J \\xc2\\x85 \xc2\xa0"},  // C1 in UTF-8
        {"\xc3\xa9 \xc5\x9b \xe2\x82\xac \xf0\x9f\x92\xa3", false, "\xc3\xa9 \xc5\x9b \xe2\x82\xac \xf0\x9f\x92\xa3"},
        {"\xe9t\xe9 \xc5", false, "\xe9t\xe9 \xc5"},              // Latin-1 bytes and a lead cut off
        {"\xe0\x80\x9b \xc0\x9b", false, "\xe0\\x80\\x9b \xc0\\x9b"},  // overlong: no character
        {"a\x9b\nb", true, "a\\x9b\nb"},
        {"two\nlines\r\n", false, "two\\x0alines\\x0d\\x0a"},
        {"two\nlines\r\n", true, "two\nlines\\x0d\n"},
        {"\x1b]0;title\x07", true, "\\x1b]0;title\\x07"},
    };
    // A byte from 0x80 to 0x9F is kept when it continues a valid character, as in c5 9b, and
    // escaped when it stands alone. The pair c2 9b is valid UTF-8 but encodes the control U+009B,
    // so both bytes are escaped.
    for (const Case& c : cases)
        EXPECT_EQ(sys_terminalText(c.in.data(), c.in.size(), c.keepLines), c.out) << c.in;
}
