// Names with control bytes, shown by the real server's console and by
// tarnwick-client's admin command: escaped when standard output is a
// terminal (a pseudo-terminal here), byte for byte into a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

// Runs `argv` in `cwd` with standard output and error on a pseudo-terminal
// and `input` on standard input (then closed), until its output holds
// `until` or 10 s have gone by; then ends it with SIGTERM. Returns the
// output with the terminal's CR LF line ends turned back into LF.
std::string onTerminal(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                       const std::string& until)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return "<no pty>";
    std::string slave = ptsname(master);
    int in[2];
    if (pipe(in) != 0)
        return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        dup2(in[0], 0);
        dup2(s, 1);
        dup2(s, 2);
        close(in[1]);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        return "<no input>";
    close(in[1]);
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // the program ended and the terminal closed
        out.append(buf, std::size_t(n));
        for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;)
            out.replace(at, 2, "\n");
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    close(master);
    return out;
}

}  // namespace

TEST(TerminalOutput, NamesShowControlBytesEscapedOnATerminalOnly)
{
    E2E_SKIP_ON_WINDOWS("a pseudo-terminal is no console window");
    e2e::Server s;
    s.start();
    e2e::Client c(s.port());
    ASSERT_EQ(c.registerUser("a\x1b[2Jb", "secret"), 252u);
    ASSERT_EQ(c.registerUser("x\ny", "secret"), 252u);
    const std::string raw = "  0: a\x1b[2Jb:0100007F\n  1: x\ny:0100007F\n  Total users: 2\n";

    // Into pipes: byte for byte, from the console and through admin.sock.
    EXPECT_EQ(s.console("list all"), raw);
    tools::Result r = tools::run("tarnwick-client", {"admin", "list all"}, s.dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, raw);

    // tarnwick-client on a terminal: control bytes escaped, lines kept.
    std::string shown = onTerminal({tools::path("tarnwick-client"), "admin", "list all"}, s.dir(), "", "Total users");
    EXPECT_EQ(shown, "  0: a\\x1b[2Jb:0100007F\n  1: x\ny:0100007F\n  Total users: 2\n");

    // The server's own console on a terminal, over the same accounts.
    ASSERT_EQ(s.console("save"), "");
    std::string dir = e2e::makeTempDir();
    e2e::writeFile(dir + "/server.dat", e2e::serverDat(e2e::freePort()));
    e2e::writeFile(dir + "/server.db", e2e::readFile(s.dir() + "/server.db"));
    shown = onTerminal({TARNWICK_SERVER_PATH}, dir, "list all\n", "Total users: 2\n");
    e2e::removeTree(dir);
    EXPECT_NE(shown.find("admin> "), std::string::npos) << shown;
    EXPECT_NE(shown.find("  0: a\\x1b[2Jb:0100007F\n  1: x\\x0ay:0100007F\n  Total users: 2\n"), std::string::npos)
        << shown;
}
