// The server's command line from outside: help and version leave nothing
// behind, a bad command line exits 2, -C and --bind change where it works.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/e2e.h"

namespace {

using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;

// Gives false for a status of -1 and for a death by signal, whatever code is expected. A raw
// comparison would not do, because Linux keeps the exit code in the second byte: exit 2 arrives as
// 2 << 8, or 512.
bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

ServerOptions withArgs(std::vector<std::string> args)
{
    ServerOptions o;
    o.args = std::move(args);
    return o;
}

TEST(ServerFlagsTest, HelpVersionAndBadCommandLinesStartNoServer)
{
    // An empty out or err is itself an expectation: that stream must then stay empty, not merely
    // go unchecked.
    struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // expected at the start of standard output
        const char* err;  // expected within standard error
    } cases[] = {
        {{"--help"}, 0, "usage: tarnwick-server", ""},
        {{"--version"}, 0, "tarnwick-server " TARNWICK_TEST_VERSION " (protocol version 1", ""},
        {{"--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"extra"}, 2, "", "tarnwick-server: unexpected argument 'extra' (see tarnwick-server --help)\n"},
        {{"--bind", "nowhere"}, 2, "", "not an IPv4 address"},
    };
    for (const auto& c : cases) {
        Server s(withArgs(c.args));
        s.start(false);
        EXPECT_TRUE(exitedWith(s.wait(5000), c.status)) << c.args[0];
        std::string out = s.output();
        // rfind from position 0 can match nowhere but at the start, so this is a prefix test. An
        // empty prefix matches any output, which is why the next check is needed.
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.args[0] << ": " << out;
        if (!*c.out) {
            EXPECT_EQ(out, "") << c.args[0];
        }
        if (*c.err)
            EXPECT_NE(s.stderrText().find(c.err), std::string::npos) << s.stderrText();
        else
            EXPECT_EQ(s.stderrText(), "") << c.args[0];
        EXPECT_FALSE(e2e::fileExists(s.dir() + "/server.db")) << c.args[0];
        EXPECT_FALSE(e2e::fileExists(s.dir() + "/admin.sock")) << c.args[0];
    }
}

TEST(ServerFlagsTest, DirFlagMakesTheServerWorkThere)
{
    std::string elsewhere = e2e::makeTempDir();
    // Never started: it lends its directory to inDir. Being declared first, it is also destroyed
    // last, after the server that works in that directory.
    Server s;
    ServerOptions o = withArgs({"-C", s.dir()});
    o.dir = s.dir();
    // The process starts in a different directory from the one -C names, so finding server.db in
    // s.dir() can be put down to the flag and not to the working directory.
    o.cwd = elsewhere;
    Server inDir(o);
    inDir.start();
    Client c(inDir.port());
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
    inDir.console("save");
    EXPECT_TRUE(e2e::fileExists(s.dir() + "/server.db"));
    EXPECT_FALSE(e2e::fileExists(elsewhere + "/server.db"));
    e2e::removeTree(elsewhere);
}

TEST(ServerFlagsTest, MissingDirIsRefused)
{
    Server s(withArgs({"--dir", "/nonexistent/tarnwick"}));
    s.start(false);
    // Status 1, not the 2 of a malformed command line: the option itself is well formed, but its
    // directory cannot be entered.
    EXPECT_TRUE(exitedWith(s.wait(5000), 1));
    EXPECT_EQ(s.output(), "");
    EXPECT_NE(s.stderrText().find("cannot work in '/nonexistent/tarnwick'"), std::string::npos);
}

TEST(ServerFlagsTest, BindServesOnlyTheNamedAddress)
{
    E2E_SKIP_ON_WINDOWS("wine binds a UDP socket to every address of the interface it names");
    {
        Server s(withArgs({"--bind", "127.0.0.1"}));
        s.start();
        Client c(s.port());
        EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
    }
    {
        Server s(withArgs({"--bind", "127.0.0.2"}));
        s.start();
        Client c(s.port());  // sends to 127.0.0.1
        EXPECT_EQ(c.registerUser("alice", "secret"), 0u);
    }
}

}  // namespace
