// The server's command line: what each option sets, and the command lines
// that are refused with the usage and status 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/http.h"
#include "platform/service.h"
#include "server/options.h"

namespace {

// What one run of options_parse gave. Status -1 means that the server should start with the
// options in `o`; 0 and 2 are exit statuses, for help or version printed and for a refused command
// line.
struct parsed {
    int status;
    serverOptions o;
    std::string out, err;
};

// Takes over the stream and closes it, so the caller must not use `f` again; a file from tmpfile
// is deleted by that close.
std::string readAll(std::FILE* f)
{
    // The parser leaves the position after what it wrote. Without going back to the start the read
    // would find nothing, and C requires a repositioning between writing and reading one stream.
    std::rewind(f);
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// Takes the arguments by value because argv needs writable char pointers: they point into these
// copies, which live until the call is over.
parsed parse(std::vector<std::string> args)
{
    std::vector<char*> argv{const_cast<char*>("tarnwick-server")};
    for (std::string& a : args)
        argv.push_back(a.data());
    parsed p;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    p.status = options_parse(int(argv.size()), argv.data(), p.o, out, err);
    p.out = readAll(out);
    p.err = readAll(err);
    return p;
}

TEST(ServerOptionsTest, NoArgumentsStartsWithTheDefaults)
{
    parsed p = parse({});
    EXPECT_EQ(p.status, -1);
    EXPECT_TRUE(p.o.dir.empty());
    EXPECT_EQ(p.o.bindIp, 0u);
    EXPECT_FALSE(p.o.quiet);
    // Joined, so that one comparison shows both streams empty.
    EXPECT_EQ(p.out + p.err, "");
}

TEST(ServerOptionsTest, EachOptionSetsItsField)
{
    parsed p = parse({"-C", "/tmp/w", "--bind", "127.0.0.2", "--quiet"});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.o.dir, "/tmp/w");
    EXPECT_EQ(p.o.bindText, "127.0.0.2");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&p.o.bindIp);
    EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{127, 0, 0, 2}));  // network order in memory
    EXPECT_TRUE(p.o.quiet);

    // The other spellings of the same options: the value joined with '=' and the short flag.
    parsed q = parse({"--dir=/srv/x", "-q"});
    EXPECT_EQ(q.status, -1);
    EXPECT_EQ(q.o.dir, "/srv/x");
    EXPECT_TRUE(q.o.quiet);
}

TEST(ServerOptionsTest, HelpAndVersionPrintOnStandardOutputAndExitZero)
{
    for (const char* flag : {"--help", "-h"}) {
        parsed p = parse({flag});
        EXPECT_EQ(p.status, 0) << flag;
        EXPECT_NE(p.out.find("usage: tarnwick-server"), std::string::npos) << flag;
        EXPECT_NE(p.out.find("--bind ADDR"), std::string::npos) << flag;
        EXPECT_EQ(p.err, "") << flag;
        // Where the system has a service manager, the help names the service command.
        EXPECT_EQ(p.out.find("tarnwick-server service install [-C DIR] [options]") != std::string::npos,
                  sys_serviceAvailable)
            << p.out;
        // Every description starts in one column, and no line is wider than 79.
        auto columnOf = [&p](const char* option, const char* text) {
            // The description is looked for from the option onwards, so the same words earlier in
            // the help do not count. With the text at 30 and the newline before it at 9, the
            // column is 30 - 9 - 1 = 20. On the first line rfind gives npos, and the unsigned
            // arithmetic wraps round to `at` itself.
            std::size_t line = p.out.find(option);
            std::size_t at = p.out.find(text, line);
            return line == std::string::npos || at == std::string::npos ? std::string::npos
                                                                        : at - p.out.rfind('\n', line) - 1;
        };
        // Checked first because two descriptions that are both missing would give npos twice and
        // pass the comparison of columns below.
        EXPECT_NE(columnOf("  -h, --help ", "print this help"), std::string::npos) << p.out;
        EXPECT_EQ(columnOf("  -h, --help ", "print this help"), columnOf("      --http ADDR:PORT ", "serve /metrics"))
            << p.out;
        // The width leaves out the newline.
        for (std::size_t at = 0, end; (end = p.out.find('\n', at)) != std::string::npos; at = end + 1)
            EXPECT_LE(end - at, 79u) << p.out.substr(at, end - at);
    }
    parsed v = parse({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "tarnwick-server " TARNWICK_TEST_VERSION " (protocol version 1 by default)\n");
}

TEST(ServerOptionsTest, CommandLinesThatAreRefused)
{
    // `reason` is a part of the message: some cases give it with the option and value named,
    // others just its end. The last case puts --help before an unknown option and is still
    // refused, so help is not printed until the whole line has been accepted.
    struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"server.dat"}, "unexpected argument 'server.dat'"},
        {{"-"}, "unexpected argument '-'"},
        {{"--dir"}, "option '--dir' needs a value"},
        {{"--dir="}, "cannot use --dir '': an empty directory name"},
        {{"--quiet=yes"}, "option '--quiet' takes no value"},
        {{"--bind", "localhost"}, "cannot use --bind 'localhost': not an IPv4 address"},
        {{"--bind", "1.2.3"}, "not an IPv4 address"},
        {{"--bind", "1.2.3.256"}, "not an IPv4 address"},
        {{"--bind", "1.2.3.4.5"}, "not an IPv4 address"},
        {{"--bind", "1..2.3"}, "not an IPv4 address"},
        {{"--bind", "0001.2.3.4"}, "not an IPv4 address"},
        {{"--quiet", "--help", "--nope"}, "unknown option '--nope'"},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        EXPECT_EQ(p.status, 2) << c.reason;
        EXPECT_EQ(p.out, "") << c.reason;
        EXPECT_NE(p.err.find(c.reason), std::string::npos) << p.err;
        // One line, and where the usage is.
        EXPECT_EQ(p.err.rfind("tarnwick-server: ", 0), 0u) << p.err;
        // The hint is 30 characters long with its newline, so this holds when the message ends
        // with it.
        EXPECT_EQ(p.err.size() - p.err.find(" (see tarnwick-server --help)\n"), 30u) << p.err;
        EXPECT_EQ(p.err.find("usage:"), std::string::npos) << p.err;
    }
}

TEST(ServerOptionsTest, HttpTakesAnAddressAndPort)
{
    // Port 0 stands for no endpoint, which is why an explicit ":0" is among the refused values
    // below.
    EXPECT_EQ(parse({}).o.httpPort, 0);  // no endpoint unless asked for
    // In a build without HTTP even a well-formed address is refused, so the rest of the test does
    // not apply.
    if (!http_available()) {
        parsed p = parse({"--http", "127.0.0.1:8080"});
        EXPECT_EQ(p.status, 2);
        EXPECT_NE(p.err.find("this build has no HTTP endpoint"), std::string::npos) << p.err;
        return;
    }
    parsed h = parse({"--http=127.0.0.1:8080"});
    EXPECT_EQ(h.status, -1);
    EXPECT_EQ(h.o.httpHost, "127.0.0.1");
    EXPECT_EQ(h.o.httpPort, 8080);
    // In order: no port, port zero, a port above 65535 and an empty host.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", ":80"}) {
        parsed p = parse({"--http", bad});
        EXPECT_EQ(p.status, 2) << bad;
        EXPECT_NE(p.err.find("not ADDR:PORT"), std::string::npos) << p.err;
    }
}

}  // namespace
