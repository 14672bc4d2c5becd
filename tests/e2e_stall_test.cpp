// Stalls and stops from outside: a standard output that nobody reads, stop
// signals that come one after another, and a server started in the
// background of an interactive shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/e2e.h"

namespace {

using e2e::Client;
using e2e::Server;
using Clock = std::chrono::steady_clock;

// Waits up to `ms` for `pid` to end, without reaping it (the harness does)
// and without reading its standard output.
bool endsWithin(pid_t pid, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A console whose output nobody reads fills the pipe and stalls; the
// players are served all the same, and stop signals, however many, save and
// end the process within seconds.
TEST(StallTest, UnreadStandardOutputStallsNeitherPlayersNorTheStop)
{
    for (int second : {0, SIGINT, SIGHUP}) {
        SCOPED_TRACE(second);
        Server s;
        s.start();
        std::string lines;
        for (int i = 0; i < 1000; ++i)  // about 270 KB of help text for a 64 KB pipe
            lines += "help\n";
        s.input(lines);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the console is stuck by now

        Client c(s.port());
        EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
        auto login = c.login("alice", "secret");
        EXPECT_TRUE(login && login->type == 247u);

        kill(s.pid(), SIGTERM);
        if (second)
            kill(s.pid(), second);
        ASSERT_TRUE(endsWithin(s.pid(), 8000)) << "the stop waited for standard output";
        const int status = s.wait(1000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(e2e::readFile(s.dir() + "/server.db").size(), 81u);
    }
}

// Started with & from an interactive shell, the server is in a background
// process group of the terminal that is its standard input: its first read
// of the console is the end of its input, and it serves on.
TEST(StallTest, ReadFromTheBackgroundIsTheEndOfInput)
{
    Server prepared;  // server.dat and the map; started by hand below
    const std::string dir = prepared.dir();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slaveName = ptsname(master);
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);

    // The shell: a session leader whose process group is the terminal's
    // foreground; the server goes into a group of its own, the background.
    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        setsid();
        int tty = open(slaveName.c_str(), O_RDWR);  // the controlling terminal
        if (tty < 0)
            _exit(120);
        pid_t server = fork();
        if (server == 0) {
            setpgid(0, 0);
            int out = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(tty, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            execl(TARNWICK_SERVER_PATH, "tarnwick-server", static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(server, server);
        if (write(pidPipe[1], &server, sizeof server) != sizeof server)
            _exit(121);
        int status = 0;
        waitpid(server, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 122);
    }
    close(pidPipe[1]);
    pid_t server = -1;
    ASSERT_EQ(read(pidPipe[0], &server, sizeof server), ssize_t(sizeof server));
    close(pidPipe[0]);

    // The prompt comes just before the first read of the terminal.
    for (int i = 0; i < 500; ++i) {
        e2e::Bytes out = e2e::readFile(dir + "/stdout.txt");
        if (std::string(out.begin(), out.end()).find("admin> ") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client c(prepared.port());
    const std::uint32_t registered = c.registerUser("alice", "secret");
    bool stopped = false;
    {
        std::string stat = [&] {
            e2e::Bytes b = e2e::readFile("/proc/" + std::to_string(server) + "/stat");
            return std::string(b.begin(), b.end());
        }();
        std::size_t close = stat.rfind(')');
        stopped = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    }
    kill(server, stopped ? SIGKILL : SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(shell, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(shell, &status, WNOHANG) == 0) {
        kill(server, SIGKILL);
        waitpid(shell, &status, 0);
    }
    close(master);
    EXPECT_FALSE(stopped) << "stopped by its read of the terminal";
    EXPECT_EQ(registered, 252u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(e2e::readFile(dir + "/server.db").size(), 81u);
}

}  // namespace
