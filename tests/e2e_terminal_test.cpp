// Names with control bytes, shown by the real server's console and by
// tarnwick-client's admin command: escaped when standard output is a
// terminal (a pseudo-terminal here), byte for byte into a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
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
    ASSERT_EQ(c.registerUser("c\x9b" "2Jd", "secret"), 252u);  // a C1 control: CSI on some terminals
    ASSERT_EQ(c.registerUser("b\xc3\xb6\xc5\x9b", "secret"), 252u);  // UTF-8, 0x9B inside a character
    ASSERT_EQ(c.registerUser("e\xc2\x9b" "1m", "secret"), 252u);  // CSI in UTF-8
    const std::string raw = "  0: a\x1b[2Jb:0100007F\n  1: x\ny:0100007F\n  2: c\x9b" "2Jd:0100007F\n"
                            "  3: b\xc3\xb6\xc5\x9b:0100007F\n  4: e\xc2\x9b" "1m:0100007F\n  Total users: 5\n";
    const std::string escaped = "  0: a\\x1b[2Jb:0100007F\n  1: x\\x0ay:0100007F\n  2: c\\x9b2Jd:0100007F\n"
                                "  3: b\xc3\xb6\xc5\x9b:0100007F\n  4: e\\xc2\\x9b1m:0100007F\n  Total users: 5\n";

    // Into pipes: byte for byte, from the console and through admin.sock.
    EXPECT_EQ(s.console("list all"), raw);
    tools::Result r = tools::run("tarnwick-client", {"admin", "list all"}, s.dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, raw);

    // tarnwick-client on a terminal: every control byte of a name escaped,
    // line feeds too; the lines between them kept.
    std::string shown = onTerminal({tools::path("tarnwick-client"), "admin", "list all"}, s.dir(), "", "Total users");
    EXPECT_EQ(shown, escaped);

    // The server's own console on a terminal, over the same accounts.
    ASSERT_EQ(s.console("save"), "");
    std::string dir = e2e::makeTempDir();
    e2e::writeFile(dir + "/server.dat", e2e::serverDat(e2e::freePort()));
    e2e::writeFile(dir + "/server.db", e2e::readFile(s.dir() + "/server.db"));
    shown = onTerminal({TARNWICK_SERVER_PATH}, dir, "list all\n", "Total users: 5\n");
    e2e::removeTree(dir);
    EXPECT_NE(shown.find("admin> "), std::string::npos) << shown;
    EXPECT_NE(shown.find(escaped), std::string::npos) << shown;
}

namespace {

// The server (or `argv`) with standard input, output and error all on one
// pseudo-terminal, as an operator runs it: the console edits its lines.
struct TerminalServer {
    int master = -1;
    pid_t pid = -1;
    std::string shown;  // everything the terminal got, as it came

    bool start(const std::string& dir, std::vector<std::string> argv = {TARNWICK_SERVER_PATH})
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        std::string slave = ptsname(master);
        pid = fork();
        if (pid == 0) {
            setsid();
            int s = open(slave.c_str(), O_RDWR);  // the controlling terminal
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return pid > 0;
    }
    // Reads until what was shown after `from` holds `text`, for up to 10 s.
    bool waitFor(const std::string& text, std::size_t from = 0)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (shown.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                return false;
            shown.append(buf, std::size_t(n));
        }
        return true;
    }
    // Waits up to 10 s for the exit; the status as from waitpid, or -1.
    int wait()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) {
                    shown.append(buf, std::size_t(n));
                    continue;
                }
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void type(const std::string& keys)
    {
        if (write(master, keys.data(), keys.size()) != ssize_t(keys.size()))
            ADD_FAILURE() << "cannot type";
    }
    ~TerminalServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (master >= 0)
            close(master);
    }
};

}  // namespace

// An event line while the operator types goes above the prompt, and the
// prompt comes back below it with what was typed so far.
TEST(TerminalOutput, EventLinesGoAboveThePromptAndTheTypedTextIsRedrawn)
{
    E2E_SKIP_ON_WINDOWS("a pseudo-terminal is no console window");
    std::string dir = e2e::makeTempDir();
    const std::uint16_t port = e2e::freePort();
    e2e::writeFile(dir + "/server.dat", e2e::serverDat(port));
    {
        TerminalServer t;
        ASSERT_TRUE(t.start(dir));
        ASSERT_TRUE(t.waitFor("admin> ")) << t.shown;
        t.type("list al");
        ASSERT_TRUE(t.waitFor("list al")) << t.shown;
        const std::size_t typed = t.shown.size();
        e2e::Client c(port);
        ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
        ASSERT_TRUE(t.waitFor("register alice (uid 0)", typed)) << t.shown;
        ASSERT_TRUE(t.waitFor("admin> list al", typed)) << t.shown;
        const std::string after = t.shown.substr(typed);
        // The line is cleared first, and the event line ends before the prompt.
        EXPECT_EQ(after.find("\r\x1b[K"), 0u) << after;
        const std::size_t event = after.find("register alice (uid 0)");
        const std::size_t prompt = after.find("admin> list al");
        EXPECT_LT(event, prompt) << after;
        EXPECT_NE(after.substr(event, prompt - event).find('\n'), std::string::npos) << after;
        // What was typed still runs as one line.
        t.type("l\r");
        EXPECT_TRUE(t.waitFor("  0: alice:0100007F", typed)) << t.shown;
        // A stop while the prompt waits: the shutdown line still reaches the terminal.
        const std::size_t listed = t.shown.size();
        kill(t.pid, SIGTERM);
        EXPECT_TRUE(t.waitFor("tarnwick-server: saved 1 account to ", listed)) << t.shown;
        // It starts a line of its own, and the prompt is not drawn again
        // after it: the shell's prompt comes on a fresh line.
        t.waitFor("<the end>", listed);  // everything, up to the exit
        const std::string& all = t.shown;
        const std::size_t saved = all.find("tarnwick-server: saved 1 account to ", listed);
        ASSERT_NE(saved, std::string::npos) << all;
        const std::string last = all.substr(saved);
        EXPECT_EQ(all.substr(saved - 2, 2), "\r\n") << last;
        EXPECT_EQ(last.find("admin> "), std::string::npos) << last;
        EXPECT_EQ(last.substr(last.size() - 2), "\r\n") << last;
    }
    e2e::removeTree(dir);
}

// tarnwick-client admin on a terminal edits its lines as the server's console
// does: the Up arrow brings back the last command, and Ctrl+C leaves the
// terminal on a fresh line.
TEST(TerminalOutput, AdminEditsItsLinesAndCtrlCEndsOnAFreshLine)
{
    E2E_SKIP_ON_WINDOWS("a pseudo-terminal is no console window");
    e2e::Server s;
    s.start();
    e2e::Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    TerminalServer t;
    ASSERT_TRUE(t.start(s.dir(), {tools::path("tarnwick-client"), "admin"}));
    ASSERT_TRUE(t.waitFor("admin> ")) << t.shown;
    t.type("list all\r");
    ASSERT_TRUE(t.waitFor("  Total users: 1")) << t.shown;
    ASSERT_TRUE(t.waitFor("admin> ", t.shown.find("  Total users: 1"))) << t.shown;
    const std::size_t first = t.shown.size();
    t.type("\x1b[A");  // Up: the last line again
    ASSERT_TRUE(t.waitFor("list all", first)) << t.shown;
    t.type("\r");
    EXPECT_TRUE(t.waitFor("  Total users: 1", first)) << t.shown;
    EXPECT_EQ(t.shown.find("^[[A"), std::string::npos) << t.shown;
    EXPECT_EQ(t.shown.find("\x1b[A", first), std::string::npos) << "the arrow is taken, not echoed";
    ASSERT_TRUE(t.waitFor("admin> ", first + 1)) << t.shown;
    const std::size_t prompt = t.shown.size();
    t.type("\x03");  // Ctrl+C
    int status = t.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_GE(t.shown.size(), prompt + 2) << t.shown;
    EXPECT_EQ(t.shown.substr(t.shown.size() - 2), "\r\n") << t.shown;
}

namespace {

// What a terminal shows of `raw` as text: a cursor move right counts as
// spaces (wine's console writes a space so), other control sequences and
// CRs are dropped.
std::string screenText(const std::string& raw)
{
    std::string s;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r')
            continue;
        if (raw[i] != '\x1b') {
            s += raw[i];
            continue;
        }
        std::size_t j = i + 1;
        if (j < raw.size() && raw[j] == '[') {
            std::size_t k = j + 1;
            while (k < raw.size() && !(raw[k] >= '@' && raw[k] <= '~'))
                ++k;
            if (k < raw.size() && raw[k] == 'C')
                s.append(std::size_t(std::max(1, std::atoi(raw.substr(j + 1, k - j - 1).c_str()))), ' ');
            i = k;
        } else {
            i = j;
        }
    }
    return s;
}

}  // namespace

// The Windows build in a console, as wine makes one of a pseudo-terminal:
// an event line while the operator types goes above the prompt, whole, and
// the prompt with the typed text comes back below it; Ctrl+C stops the
// server with its last lines below the prompt.
TEST(TerminalOutput, WindowsConsoleKeepsEventLinesAboveThePrompt)
{
    const char* runner = std::getenv("TARNWICK_RUNNER");
    const char* server = std::getenv("TARNWICK_SERVER");
    if (!runner || !server)
        GTEST_SKIP() << "the Windows build's console under wine (the Linux build's has its own test)";
    std::string dir = e2e::makeTempDir();
    const std::uint16_t port = e2e::freePort();
    e2e::writeFile(dir + "/server.dat", e2e::serverDat(port));
    {
        TerminalServer t;
        ASSERT_TRUE(t.start(dir, {runner, server}));
        // Waits up to 20 s (wine is slow to start) until the screen after
        // `from` shows `text`.
        auto shows = [&t](const std::string& text, std::size_t from = 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (screenText(t.shown.substr(from)).find(text) == std::string::npos) {
                if (std::chrono::steady_clock::now() >= end)
                    return false;
                pollfd p{t.master, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                char buf[4096];
                ssize_t n = read(t.master, buf, sizeof buf);
                if (n <= 0)
                    return false;
                t.shown.append(buf, std::size_t(n));
            }
            return true;
        };
        ASSERT_TRUE(shows("admin> ")) << screenText(t.shown);
        t.type("list al");
        ASSERT_TRUE(shows("admin> list al")) << screenText(t.shown);
        const std::size_t typed = t.shown.size();
        e2e::Client c(port);
        ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
        ASSERT_TRUE(shows("register alice (uid 0)", typed)) << screenText(t.shown);
        ASSERT_TRUE(shows("admin> list al", typed)) << screenText(t.shown.substr(typed));
        const std::string after = screenText(t.shown.substr(typed));
        const std::size_t event = after.find("register alice (uid 0)");
        const std::size_t lineStart = after.rfind('\n', event);
        // The event line has a line of its own, ended before the prompt.
        EXPECT_EQ(after.substr(lineStart == std::string::npos ? 0 : lineStart + 1, event - (lineStart + 1)).find("admin"),
                  std::string::npos)
            << after;
        EXPECT_LT(event, after.find("admin> list al")) << after;
        t.type("l\r");
        EXPECT_TRUE(shows("  0: alice:0100007F", typed)) << screenText(t.shown.substr(typed));
        ASSERT_TRUE(shows("admin> ", t.shown.size() - 1)) << screenText(t.shown);
        const std::size_t listed = t.shown.size();
        t.type("\x03");  // Ctrl+C
        EXPECT_TRUE(shows("tarnwick-server: saved 1 account to ", listed)) << screenText(t.shown.substr(listed));
        t.wait();
        const std::string last = screenText(t.shown.substr(listed));
        const std::size_t saved = last.find("tarnwick-server: saved 1 account to ");
        ASSERT_NE(saved, std::string::npos) << last;
        EXPECT_TRUE(saved == 0 || last[saved - 1] == '\n') << last;
        EXPECT_EQ(last.find("admin> ", saved), std::string::npos) << last;
    }
    e2e::removeTree(dir);
}

// tarnwick-client.exe admin in a console, as wine makes one of a
// pseudo-terminal: its line is edited (Left, then a key inserted before the
// last letter; Up brings back the line before), and Ctrl+C ends it.
TEST(TerminalOutput, WindowsAdminEditsItsLines)
{
    const char* runner = std::getenv("TARNWICK_RUNNER");
    if (!runner || !tools::windowsTools())
        GTEST_SKIP() << "the Windows build's client under wine (the Linux build's has its own test)";
    e2e::Server s;
    s.start();
    e2e::Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    TerminalServer t;
    ASSERT_TRUE(t.start(s.dir(), {runner, tools::path("tarnwick-client"), "admin"}));
    auto shows = [&t](const std::string& text, std::size_t from) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (screenText(t.shown.substr(from)).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pollfd p{t.master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(t.master, buf, sizeof buf);
            if (n <= 0)
                return false;
            t.shown.append(buf, std::size_t(n));
        }
        return true;
    };
    ASSERT_TRUE(shows("admin> ", 0)) << screenText(t.shown);
    t.type("list alce");
    ASSERT_TRUE(shows("list alce", 0)) << screenText(t.shown);
    t.type("\x1b[D\x1b[D");  // Left twice: before "ce"
    t.type("i\r");
    ASSERT_TRUE(shows("  On?: 0", 0)) << screenText(t.shown);
    const std::size_t first = t.shown.size();
    ASSERT_TRUE(shows("admin> ", first - 1)) << screenText(t.shown);
    t.type("\x1b[A\r");  // Up: "list alice" again
    EXPECT_TRUE(shows("  On?: 0", first)) << screenText(t.shown.substr(first));
    ASSERT_TRUE(shows("admin> ", t.shown.size() - 1)) << screenText(t.shown);
    t.type("\x03");
    const int status = t.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << screenText(t.shown);
}
