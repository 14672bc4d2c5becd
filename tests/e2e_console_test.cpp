// The operator's console as an operator uses it: lines on standard input,
// exact text on standard output, effects seen over UDP.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/e2e.h"

namespace {

using e2e::Client;
using e2e::Server;

// Compared whole, spaces and line breaks included, so a change to the server's help text has to be
// made here too.
const char* const HELP =
    "  list <all/online/banned/map/*user*>\n  ban <user>\n  unban <user>\n  freeze <user>\n  unfreeze <user>\n"
    "  setSeq <user> <seq>\n  announce <message>\n  kick <user>\n  setPass <user> <pass>\n  setName <user> <name>\n"
    "  setMap <user> <map>\n  setExp <user> <exp>\n  setState <user> <state>\n  cls\n  save\n  help\n";

// Also the answer to a `list` argument that is neither a keyword nor a known user, as `list All`
// shows.
const char* const NO_USER = "  Console:Error - User does not exist\n";

// googletest builds a new fixture for each test, so each one starts a server of its own and the
// user numbers in the listings count from 0.
class ConsoleTest : public ::testing::Test {
protected:
    Server server;
    void SetUp() override { server.start(); }

    // Registers the names in order over one client, with stamps 100, 101 and so on; 252 is the
    // reply to a registration that succeeded. A failed ASSERT here leaves only this helper, and
    // the calling test runs on.
    void registerUsers(std::initializer_list<const char*> names)
    {
        Client c(server.port());
        std::uint32_t stamp = 100;
        for (const char* n : names)
            ASSERT_EQ(c.registerUser(n, "secret", stamp++), 252u) << n;
    }
};

TEST_F(ConsoleTest, BannerThenPrompt)
{
    EXPECT_EQ(server.output(), "Orlam's Tarnwick GameServer\nhttps://tarnwick.example.org/\n\nadmin> ");
}

// Words are case-sensitive and a missing argument is silent, but the user is looked up before the
// value is missed: `setSeq nobody` reports the user, not the absent number.
TEST_F(ConsoleTest, WordsAndCommandsThatDoNothing)
{
    struct Case {
        const char* line;
        const char* out;
    } cases[] = {
        {"", ""},
        {"     ", ""},
        {"help", HELP},
        {"   help   ", HELP},
        {"HELP", ""},
        {"nosuchcommand x y", ""},
        {"list", ""},
        {"ban", ""},
        {"setSeq", ""},
        {"LIST all", ""},
        {"list All", NO_USER},
        {"setSeq nobody", NO_USER},
        {"setSeq nobody 5", NO_USER},
        {"kick nobody", NO_USER},
        {"list\tall", ""},  // a tab is part of the word: no command
        {"list all", "  Total users: 0\n"},
        {"  list   all  ", "  Total users: 0\n"},
        {"list online", "  Total users online: 0/0\n"},
        {"list banned", "  Total users banned: 0/0\n"},
        {"list map", "  Map: 0\n  Total maps: 1\n"},
        {"save", ""},
        {"announce hello", ""},
    };
    // All cases share one server, so the zero totals hold only while no line in the table creates
    // a user.
    for (const Case& c : cases)
        EXPECT_EQ(server.console(c.line), c.out) << "line: '" << c.line << "'";
}

TEST_F(ConsoleTest, ListingsShowUsersInCreationOrder)
{
    registerUsers({"alice", "bob", "carol"});
    Client c(server.port());
    ASSERT_TRUE(c.login("bob", "secret"));
    EXPECT_EQ(server.console("list all"),
              "  0: alice:0100007F\n  1: bob:0100007F\n  2: carol:0100007F\n  Total users: 3\n");
    // A filtered listing keeps each user's number from the full list: bob stays 1 although he is
    // the only line.
    EXPECT_EQ(server.console("list online"), "  1: bob:0100007F\n  Total users online: 1/3\n");
    EXPECT_EQ(server.console("ban carol"), "");
    EXPECT_EQ(server.console("list banned"), "  2: carol:0100007F\n  Total users banned: 1/3\n");
    EXPECT_EQ(server.console("list bob"), "  On?: 1\n  Exp: 0\n  Map: 0\n  IP: 0100007F\n");
    EXPECT_EQ(server.console("list map"), "  Map: 0\n    Freq: 0\n      U:bob\n      I:\n  Total maps: 1\n");
}

TEST_F(ConsoleTest, EditsAreStoredAndShown)
{
    registerUsers({"alice"});
    EXPECT_EQ(server.console("setExp alice -5"), "");
    EXPECT_EQ(server.console("setMap alice 99"), "");
    EXPECT_EQ(server.console("list alice"), "  On?: 0\n  Exp: -5\n  Map: 99\n  IP: 0100007F\n");
    EXPECT_EQ(server.console("setMap alice -1"), "");
    EXPECT_EQ(server.console("list alice"), "  On?: 0\n  Exp: -5\n  Map: -1\n  IP: 0100007F\n");
    EXPECT_EQ(server.console("setExp alice 99999999999"), "");  // beyond 32 bits: the nearest end
    EXPECT_EQ(server.console("list alice"), "  On?: 0\n  Exp: 2147483647\n  Map: -1\n  IP: 0100007F\n");
    // The leading digits count and the rest is ignored, so 12abc stores 12.
    EXPECT_EQ(server.console("setExp alice 12abc"), "");
    EXPECT_EQ(server.console("list alice"), "  On?: 0\n  Exp: 12\n  Map: -1\n  IP: 0100007F\n");
    EXPECT_EQ(server.console("setMap alice 0"), "");

    // Twenty letters go in and the first 15 are kept; the old name stops working at once.
    EXPECT_EQ(server.console("setName alice abcdefghijklmnopqrst"), "");
    EXPECT_EQ(server.console("list all"), "  0: abcdefghijklmno:0100007F\n  Total users: 1\n");
    EXPECT_EQ(server.console("list alice"), NO_USER);

    // The password is the single word xyz; the words after it are dropped. Below, 249 refuses the
    // old password and 247 accepts the new one.
    EXPECT_EQ(server.console("setPass abcdefghijklmno xyz trailing words"), "");
    Client c(server.port());
    auto r = c.login("abcdefghijklmno", "secret");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 249u);
    r = c.login("abcdefghijklmno", "xyz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 247u);
}

TEST_F(ConsoleTest, BanKickAndUnban)
{
    registerUsers({"alice"});
    Client c(server.port());
    ASSERT_EQ(c.login("alice", "secret")->type, 247u);
    EXPECT_EQ(server.console("kick alice"), "");
    EXPECT_EQ(server.console("list online"), "  Total users online: 0/1\n");
    EXPECT_EQ(server.console("kick alice"), "");  // offline already: nothing changes
    ASSERT_EQ(c.login("alice", "secret")->type, 247u);
    EXPECT_EQ(server.console("ban alice"), "");
    EXPECT_EQ(server.console("list alice"), "  On?: 0\n  Exp: 0\n  Map: 0\n  IP: 0100007F\n");
    // The ban ended the session, so the U line is gone, yet the Freq 0 group that the login
    // brought into the listing remains.
    EXPECT_EQ(server.console("list map"), "  Map: 0\n    Freq: 0\n      I:\n  Total maps: 1\n");
    // 248 is the refusal for a banned user, even with the right password.
    EXPECT_EQ(c.login("alice", "secret")->type, 248u);
    EXPECT_EQ(server.console("unban alice"), "");
    EXPECT_EQ(c.login("alice", "secret")->type, 247u);
}

TEST_F(ConsoleTest, LongLineIsCutAndItsRestDropped)
{
    // 255 characters are the line; what follows on the same line never runs,
    // neither as part of it nor as a line of its own.
    const std::size_t from = server.output().size();
    // 4 + 251 = 255 characters, so `list all` starts just past the cut; if it ran, a user total
    // would show up in the output.
    std::string line = "help" + std::string(251, ' ') + "list all";
    EXPECT_EQ(server.console(line), HELP);
    // Asks for something other than `list all`, so its answer can't be mistaken for output of the
    // dropped rest.
    EXPECT_EQ(server.console("list banned"), "  Total users banned: 0/0\n");
    // The last prompt came after everything the long line printed.
    EXPECT_EQ(server.output().substr(from), std::string(HELP) + "admin> " + "  Total users banned: 0/0\nadmin> ");
}

TEST_F(ConsoleTest, EndOfInputStopsTheConsoleButNotTheServer)
{
    server.closeInput();
    registerUsers({"alice"});
    Client c(server.port());
    EXPECT_EQ(c.login("alice", "secret")->type, 247u);
    EXPECT_TRUE(server.running());
    int status = server.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One 81-byte record, alice's: the stop by SIGTERM wrote the file, as no `save` was given.
    EXPECT_EQ(e2e::readFile(server.dir() + "/server.db").size(), 81u);
}

}  // namespace
