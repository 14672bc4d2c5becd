// What every tool does alike: --version with the project and protocol
// versions, help in the same three spellings, the system's reason for a file
// it cannot read; and tarnwick-db's server.dat commands.
#ifdef TARNWICK_TOOLS
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

using e2e::Bytes;

// Runs the command line tools through tools::run and compares exit status, standard output and
// standard error with whole texts or telling parts of them. The first two tests walk over several
// tools; the last takes one server.dat through a chain of dat commands, where a step starts from
// the bytes the step before it left. Status 0 stands for success, 1 for a file that cannot be read
// and 2 for a mistaken command line. The chain ends with a server started on the file the tool
// wrote.
const char* const TOOLS[] = {"tarnwick-map", "tarnwick-db", "tarnwick-client"};

TEST(ToolsAlikeTest, VersionAndHelpInEveryTool)
{
    for (const char* tool : TOOLS) {
        // GTEST_SKIP returns from the test, so the first tool that is not built ends the loop for
        // those after it too.
        if (!tools::built(tool))
            GTEST_SKIP() << tool << " is not built";
        tools::Result v = tools::run(tool, {"--version"});
        EXPECT_EQ(v.status, 0) << tool;
        EXPECT_EQ(v.out, std::string(tool) + " " TARNWICK_TEST_VERSION " (protocol version 1 by default)\n");
        EXPECT_EQ(v.err, "");
        std::string first;
        for (const char* help : {"--help", "-h", "help"}) {
            tools::Result h = tools::run(tool, {help});
            EXPECT_EQ(h.status, 0) << tool << " " << help;
            EXPECT_EQ(h.out.rfind("usage: ", 0), 0u) << tool << " " << help;
            EXPECT_EQ(h.err, "") << tool << " " << help;
            // The --help text is kept on the first pass; -h and help must then repeat it to the
            // letter.
            if (first.empty())
                first = h.out;
            EXPECT_EQ(h.out, first) << tool << " " << help;
        }
        tools::Result none = tools::run(tool, {});
        EXPECT_EQ(none.status, 2) << tool;
        EXPECT_EQ(none.out, "") << tool;
        EXPECT_NE(none.err.find("no command given"), std::string::npos) << tool;
    }
}

TEST(ToolsAlikeTest, ADirectoryIsNamedAsOne)
{
    std::string dir = e2e::makeTempDir();
    struct {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {"tarnwick-map", {"info", dir}},
        {"tarnwick-map", {"text", dir}},
        {"tarnwick-db", {"list", dir}},
        {"tarnwick-db", {"dat", "show", dir}},
    };
    for (const auto& c : cases) {
        // A tool that is not built is passed over, so the cases of the other one still run.
        if (!tools::built(c.tool))
            continue;
        tools::Result r = tools::run(c.tool, c.args);
        EXPECT_EQ(r.status, 1) << c.tool << " " << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("cannot read " + dir + ": Is a directory"), std::string::npos) << r.err;
    }
    e2e::removeTree(dir);
}

TEST(DbDatTest, ShowAndSetTheConfigurationFile)
{
    if (!tools::built("tarnwick-db"))
        GTEST_SKIP() << "tarnwick-db is not built";
    std::string dir = e2e::makeTempDir();
    std::string dat = dir + "/server.dat";

    // Created with the defaults for the fields not given.
    tools::Result r = tools::run("tarnwick-db", {"dat", "set", dat, "--port", "10102"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dat + ": port 10102, version 1, 1 map\n");
    EXPECT_EQ(e2e::readFile(dat), e2e::serverDat(10102, 1, 1));

    // Fields not given keep what the file holds; bytes after the 10 stay.
    Bytes withTail = e2e::serverDat(10102, 7, 2);
    withTail.push_back(0xEE);
    e2e::writeFile(dat, withTail);
    r = tools::run("tarnwick-db", {"dat", "set", dat, "--maps", "3", "--version", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // serverDat takes port, version and maps in that order: version 7 became 2, maps 2 became 3,
    // and the port, not given, stays 10102.
    Bytes expected = e2e::serverDat(10102, 2, 3);
    expected.push_back(0xEE);
    EXPECT_EQ(e2e::readFile(dat), expected);

    r = tools::run("tarnwick-db", {"dat", "show", dat});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "port: 10102\nversion: 2\nmaps: 3\n");
    EXPECT_NE(r.err.find("1 byte after its 10 (the server ignores it"), std::string::npos) << r.err;

    // A short file: what it does not hold shows the server's default.
    e2e::writeFile(dat, Bytes{0x76, 0x27, 2, 0});
    // 0x76, 0x27 is 0x2776 with the low byte first, so port 10102 is whole. Two bytes of the
    // version follow, and a field cut short counts as absent: the tool shows 1, not 2.
    r = tools::run("tarnwick-db", {"dat", "show", dat});
    EXPECT_EQ(r.out, "port: 10102\nversion: 1  (default: not in the file)\nmaps: 1  (default: not in the file)\n");

    struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"dat"}, "usage: tarnwick-db dat show FILE"},
        {{"dat", "print", dat}, "unknown dat command 'print'"},
        {{"dat", "set", dat}, "needs --port, --version or --maps"},
        {{"dat", "set", dat, "--port", "0"}, "--port takes a number from 1 to 65535"},
        {{"dat", "set", dat, "--port", "70000"}, "--port takes a number from 1 to 65535"},
        {{"dat", "set", dat, "--maps", "0"}, "--maps takes a number from 1"},
        {{"dat", "set", dat, "--version", "-1"}, "--version takes a number"},
        {{"dat", "show", dat, "--port", "1"}, "unknown option --port"},
    };
    // The file is still the four bytes from above, so a refused set that filled in defaults would
    // change its length.
    Bytes before = e2e::readFile(dat);
    for (const auto& c : refused) {
        r = tools::run("tarnwick-db", c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(e2e::readFile(dat), before) << "a refused command writes nothing";

    // The server takes what the tool wrote.
    e2e::ServerOptions o;
    o.writeConfig = false;
    o.dir = dir;
    e2e::Server s(o);
    std::uint16_t port = e2e::freePort();
    // The port has to be in the file before the start; the line the server then prints shows that
    // it took it from there.
    ASSERT_EQ(tools::run("tarnwick-db", {"dat", "set", dat, "--port", std::to_string(port), "--maps", "1"}).status, 0);
    s.start();
    EXPECT_NE(s.stderrText().find("listening on UDP 0.0.0.0:" + std::to_string(port)), std::string::npos);
    e2e::removeTree(dir);
}

}  // namespace
#endif
