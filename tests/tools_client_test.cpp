// tarnwick-client against a real server: registration and login replies in
// words, a watched room with another player in it, the console through the
// admin socket, and bots on the demo world.
#ifdef TARNWICK_TOOLS
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

class ClientToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tools::built("tarnwick-client"))
            GTEST_SKIP() << "tarnwick-client is not built";
    }
};

// The client aimed at `port`, with `args` after the server options, waiting
// `timeoutMs` for a reply before it sends again (three sends in all). A
// server that answers does so at once, so the wait costs nothing there, and
// a loaded machine (a server under wine on two busy cores) gets every second
// it may need; only a port where nobody answers waits for it all.
tools::Result client(std::uint16_t port, std::vector<std::string> args, const std::string& cwd = "",
                     const std::string& input = "", int timeoutMs = 5000)
{
    args.insert(args.begin(), {"--port", std::to_string(port), "--timeout", std::to_string(timeoutMs)});
    return tools::run("tarnwick-client", args, cwd, input);
}

// The same for a port where no server listens: a short wait, spent whole.
tools::Result silent(std::uint16_t port, std::vector<std::string> args)
{
    return client(port, std::move(args), "", "", 500);
}

void expectOneErrorLine(const tools::Result& r, int status, const std::string& part)
{
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

TEST_F(ClientToolTest, RegisterAndLoginPrintTheReplyInWords)
{
    e2e::Server s;
    s.start();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
    };
    const std::vector<Case> cases = {
        {{"register", "alice", "secret", "--fashion", "1,2,3,4,5,6,7,8,9,10"}, 0, "registered\n"},
        {{"register", "alice", "other"}, 1, "refused: name taken\n"},
        {{"register", "ab", "secret"}, 1, "refused: name too short\n"},
        {{"register", "abc", "de"}, 1, "refused: password too short\n"},
        {{"login", "alice", "wrong"}, 1, "refused: wrong password\n"},
        {{"login", "nobody", "secret"}, 1, "refused: no such user\n"},
        {{"--protocol", "2", "login", "alice", "secret"}, 1, "refused: wrong version\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        tools::Result r = client(s.port(), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    tools::Result r = client(s.port(), {"login", "alice", "secret"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "logged in\n  uid 0\n  token ";
    const std::string tail = "\n  map 0\n  position 3 3\n  fashion 1 2 3 4 5 6 7 8 9 10\n";
    ASSERT_EQ(r.out.size(), head.size() + 16 + tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef", head.size()), head.size() + 16);
    EXPECT_EQ(r.out.substr(head.size() + 16), tail);

    s.console("ban alice");
    EXPECT_EQ(client(s.port(), {"login", "alice", "secret"}).out, "refused: banned\n");
}

TEST_F(ClientToolTest, MistakesAndASilentServerGetOneLine)
{
    std::uint16_t nobody = e2e::freePort();
    expectOneErrorLine(silent(nobody, {"login", "alice", "secret"}), 1,
                       "no reply from 127.0.0.1:" + std::to_string(nobody));
    expectOneErrorLine(client(nobody, {"login", "alice"}), 2, "usage: tarnwick-client login NAME PASSWORD");
    expectOneErrorLine(client(nobody, {"register", "abcdefghijklmnop", "x"}), 2, "longer than 15");
    expectOneErrorLine(client(nobody, {"walk"}), 2, "unknown command 'walk'");
    expectOneErrorLine(client(nobody, {"bots", "0"}), 2, "bots takes a number of bots");
    // The bots say so too, after their figures, once their tries are spent.
    tools::Result bots = silent(nobody, {"bots", "3", "--seconds", "30"});
    EXPECT_EQ(bots.status, 1);
    EXPECT_NE(bots.out.find("not clean: 3 of 3 bots never logged in"), std::string::npos) << bots.out;
    EXPECT_NE(bots.err.find("tarnwick-client: no reply from 127.0.0.1:" + std::to_string(nobody) +
                            " (is the server running there?)\n"),
              std::string::npos)
        << bots.err;
    expectOneErrorLine(tools::run("tarnwick-client", {"--port", "0", "login", "a", "b"}), 2, "--port");
    tools::Result help = tools::run("tarnwick-client", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("bots N [--seconds S] [--map M]"), std::string::npos);
}

// `watch ... | head`: once the reader has gone, watch ends quietly at its
// next view, with status 0, also where the broken pipe's signal is ignored.
TEST_F(ClientToolTest, WatchEndsQuietlyWhenItsReaderHasGone)
{
    E2E_SKIP_ON_WINDOWS("a shell pipeline with the signal ignored");
    e2e::Server s;
    s.start();
    e2e::Client bob(s.port());
    ASSERT_EQ(bob.registerUser("bob", "secret"), 252u);
    ASSERT_TRUE(bob.login("bob", "secret"));
    const std::string err = s.dir() + "/watch.err";
    const std::string cmd = "bash -c 'trap \"\" PIPE; set -o pipefail; " + tools::path("tarnwick-client") +
                            " --port " + std::to_string(s.port()) +
                            " watch bob secret --seconds 20 --interval 100 2>" + err + " | head -2; echo status=$?'";
    std::atomic<bool> done{false};
    std::thread changes([&] {  // a new view whenever exp changes
        for (int exp = 1; !done && exp < 200; ++exp) {
            s.console("setExp bob " + std::to_string(exp));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    done = true;
    changes.join();
    EXPECT_NE(out.find("\nstatus=0\n"), std::string::npos) << out;
    const e2e::Bytes said = e2e::readFile(err);
    EXPECT_EQ(std::string(said.begin(), said.end()), "");
}

// The blocks that watch prints into a pipe, one a view.
std::vector<std::string> views(const std::string& out)
{
    std::vector<std::string> v;
    for (std::size_t at = 0, end; (end = out.find("\n\n", at)) != std::string::npos; at = end + 2)
        v.push_back(out.substr(at, end + 1 - at));
    return v;
}

TEST_F(ClientToolTest, WatchShowsPlayersItemsAndChatOfTheRoom)
{
    e2e::Server s;
    s.start();
    e2e::Client bob(s.port());
    ASSERT_EQ(bob.registerUser("bob", "secret"), 252u);
    ASSERT_TRUE(bob.login("bob", "secret"));
    e2e::Client setup(s.port());
    ASSERT_EQ(setup.registerUser("alice", "secret", 2), 252u);

    e2e::Packet chat = bob.request(9).map(0).text("hello there");
    chat.stamp = 5;  // a post with the stamp of the last one (0 after login) is not stored
    bob.send(chat);
    ASSERT_TRUE(bob.recvType(240));
    e2e::Packet drop = bob.request(4).map(0).position(5.5f, 6.25f).item(1);
    drop.stamp = 7;
    bob.send(drop);
    bool listed = false;  // the drop has been taken before bob is stunned
    for (int i = 0; i < 20 && !listed; ++i)
        if (auto list = bob.recvType(231))
            listed = list->u32At(20) != 0xFFFFFFFFu;
    ASSERT_TRUE(listed);
    s.console("setExp bob 7");
    s.console("setState bob 1");  // stunned until bob moves again
    s.console("announce doors close at ten");

    tools::Result r = client(s.port(), {"watch", "alice", "secret", "--seconds", "2", "--interval", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> v = views(r.out);
    ASSERT_GE(v.size(), 2u) << r.out;  // it printed again as the details came in
    const std::string& last = v.back();
    EXPECT_EQ(last.substr(0, last.find('\n')).find("alice (uid 1) on map 0, 127.0.0.1:"), 0u) << last;
    EXPECT_EQ(last.substr(last.find('\n') + 1), "players: 2\n"
                                                "  bob             uid 0      (3.00, 3.00) exp 7 stunned\n"
                                                "  alice           uid 1      (3.00, 3.00) exp 0\n"
                                                "items: 1\n"
                                                "  item 0 lit at (5.50, 6.25)\n"
                                                "chat: 2\n"
                                                "  #0 bob: hello there\n"
                                                "  #1 server: doors close at ten\n");

    expectOneErrorLine(client(s.port(), {"watch", "alice", "wrong", "--seconds", "1"}), 1,
                       "refused: wrong password");
}

TEST_F(ClientToolTest, AdminAnswersExactlyAsTheConsole)
{
    if (!tools::windowsTools())
        E2E_SKIP_ON_WINDOWS("its admin socket is a named pipe, which only the Windows client opens");
    e2e::Server s;
    s.start();
    e2e::Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    ASSERT_TRUE(c.login("alice", "secret"));

    // One command from the arguments, run in the server's directory.
    tools::Result r = client(s.port(), {"admin", "list", "online"}, s.dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.console("list online"));

    // Command lines from standard input, the socket named by its path.
    r = client(s.port(), {"admin", "--socket", s.dir() + "/admin.sock"}, "", "list all\nkick alice\nlist online\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.console("list all") + s.console("list online"));  // kick prints nothing
    EXPECT_EQ(s.console("list online"), "  Total users online: 0/1\n");

    // A command that changes state takes effect at once.
    ASSERT_EQ(client(s.port(), {"admin", "ban alice"}, s.dir()).status, 0);
    EXPECT_EQ(client(s.port(), {"login", "alice", "secret"}).out, "refused: banned\n");

    expectOneErrorLine(client(s.port(), {"admin", "list all", "--socket", s.dir() + "/nothing.sock"}), 1,
                       "cannot connect to " + s.dir() + "/nothing.sock");
}

TEST_F(ClientToolTest, AdminFailsOnAnErrorLineOrAnUnknownCommand)
{
    if (!tools::windowsTools())
        E2E_SKIP_ON_WINDOWS("its admin socket is a named pipe, which only the Windows client opens");
    e2e::Server s;
    s.start();
    struct {
        std::vector<std::string> commands;
        int status;
        const char* err;  // expected within standard error
    } cases[] = {
        {{"list all"}, 0, ""},
        {{"list nobody"}, 1, ""},
        {{"kick nobody", "list all"}, 1, ""},
        {{"lsit all"}, 1, "hint: unknown command 'lsit'"},
        {{"Save"}, 1, "case-sensitive: save"},
        {{"setSeq"}, 0, "hint: setSeq needs more words"},
        {{"lst all"}, 1, "tarnwick-client: hint: unknown command 'lst'; 'help' lists the commands; did you mean list?\n"},
        {{"save"}, 0, "tarnwick-client: saved 0 accounts to "},
        {{"freeze nobody"}, 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"admin"};
        args.insert(args.end(), c.commands.begin(), c.commands.end());
        tools::Result r = client(s.port(), args, s.dir());
        EXPECT_EQ(r.status, c.status) << c.commands[0] << ": " << r.err;
        if (*c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "") << c.commands[0];
    }
    // A save that fails fails the command, and says why on standard error.
    std::filesystem::create_directory(s.dir() + "/server.db.tmp");
    tools::Result r = client(s.port(), {"admin", "save"}, s.dir());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tarnwick-client: error: the save failed ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("server.db keeps its previous contents\n"), std::string::npos) << r.err;
    std::filesystem::remove(s.dir() + "/server.db.tmp");
}

// The demo world in a fresh directory, on a free port.
e2e::ServerOptions demoOptions()
{
    e2e::ServerOptions o;
    o.mapTotal = 3;
    o.openMap = false;
    return o;
}

struct DemoServer {
    DemoServer() : s(demoOptions())
    {
        std::filesystem::create_directories(s.dir() + "/map");
        for (int n = 0; n < 3; ++n) {
            std::string name = "/map/" + std::to_string(n) + ".esm";
            e2e::writeFile(s.dir() + name, e2e::readFile(std::string(TARNWICK_SOURCE_DIR) + "/data/demo" + name));
        }
        s.start();
    }
    e2e::Server s;
};

TEST_F(ClientToolTest, AdminHintsComeFromTheServer)
{
    if (!tools::windowsTools())
        E2E_SKIP_ON_WINDOWS("its admin socket is a named pipe, which only the Windows client opens");
    DemoServer demo;  // three maps, where the client itself knows of one
    e2e::Client c(demo.s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    const struct {
        const char* command;
        int status;
        const char* err;  // "" for nothing on standard error
    } cases[] = {
        {"setMap alice 2", 0, "tarnwick-client: setMap alice (uid 0): map 2\n"},
        {"list alice", 0, ""},
        {"setMap alice 3", 0,
         "tarnwick-client: hint: map 3 is beyond the map total 3 (maps 0 to 2): the user is in no frequency now\n"
         "tarnwick-client: setMap alice (uid 0): map 3\n"},
        {"list *user*", 1,  // and no such user
         "tarnwick-client: hint: list takes one user name, not a pattern (in the help, *user* stands for a user's "
         "name or #uid); 'list all' shows every user\n"},
    };
    for (const auto& k : cases) {
        tools::Result r = client(demo.s.port(), {"admin", k.command}, demo.s.dir());
        EXPECT_EQ(r.status, k.status) << k.command << ": " << r.err;
        EXPECT_EQ(r.err, k.err) << k.command;
    }
}

TEST_F(ClientToolTest, BotsRunCleanOnTheDemoWorldAndReuseTheirAccounts)
{
    DemoServer demo;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        tools::Result r = client(demo.s.port(), {"bots", "30", "--seconds", "3", "--world", demo.s.dir()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("bots: 30, logged in 30, online at the end 30, failed 0\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("replies missing: 0\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 6), "clean\n");
    }
    EXPECT_NE(demo.s.console("list all").find("  Total users: 30\n"), std::string::npos);

    // Bots that make for one map get there through the warps.
    tools::Result r = client(demo.s.port(), {"bots", "4", "--seconds", "9", "--map", "2", "--prefix", "pit",
                                             "--world", demo.s.dir()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string online = demo.s.console("list map");
    std::size_t map2 = online.find("  Map: 2\n");
    ASSERT_NE(map2, std::string::npos) << online;
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(online.find("U:pit000" + std::to_string(i) + "\n", map2), std::string::npos) << online;

    expectOneErrorLine(client(demo.s.port(), {"bots", "1", "--map", "3", "--world", demo.s.dir()}), 1,
                       "--map 3: the world has 3 maps");
}

}  // namespace
#endif
