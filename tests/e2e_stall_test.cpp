// Stalls and stops from outside: a standard output or a standard error that
// nobody reads, stop signals that come one after another, and a server started in the
// background of an interactive shell.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
        ASSERT_TRUE(s.waitForFullOutputPipe()) << "the console's output never filled its pipe";

        Client c(s.port());
        EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
        auto login = c.login("alice", "secret");
        EXPECT_TRUE(login && login->type == 247u);

        kill(s.pid(), e2e::stopSignal(SIGTERM));
        if (second)
            kill(s.pid(), e2e::stopSignal(second));
        // Wine may drop a Ctrl+C that comes at a busy moment; another one
        // changes nothing for a server that is already stopping.
        if (e2e::windowsBuild() && !endsWithin(s.pid(), 3000))
            kill(s.pid(), SIGINT);
        ASSERT_TRUE(endsWithin(s.pid(), 8000)) << "the stop waited for standard output";
        const int status = s.wait(1000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(e2e::readFile(s.dir() + "/server.db").size(), 81u);
    }
}

// A standard error nobody reads (a full pipe) stalls its writer only: the
// players are served, the stop saves, and the process ends within its
// bounded wait for what is still queued.
TEST(StallTest, UnreadStandardErrorKeepsNeitherPlayersNorTheStop)
{
    E2E_SKIP_ON_WINDOWS("standard error as a named pipe");
    Server s;
    // The server's standard error is the file stderr.txt of its directory:
    // made a pipe here, whose reader never reads.
    const std::string errPath = s.dir() + "/stderr.txt";
    ASSERT_EQ(mkfifo(errPath.c_str(), 0600), 0);
    const int reader = open(errPath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    s.start();
    // Filled up once the server runs, so its start-up lines still went out.
    const int filler = open(errPath.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);

    Client c(s.port());
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u);  // its event line stalls
    auto login = c.login("alice", "secret");
    EXPECT_TRUE(login && login->type == 247u);

    const int status = s.stop(SIGTERM, 8000);
    close(reader);
    ASSERT_NE(status, -1) << "the stop waited for standard error";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(e2e::readFile(s.dir() + "/server.db").size(), 81u);
}

// Started with & from an interactive shell, the server is in a background
// process group of the terminal that is its standard input: a read of the
// console (the first prompt's, or the busy port's wait for Enter) is the end
// of its input, and it serves on.
TEST(StallTest, ReadFromTheBackgroundIsTheEndOfInput)
{
    for (bool busyPort : {false, true}) {
        SCOPED_TRACE(busyPort ? "busy port at start" : "free port");
        Server prepared;  // server.dat and the map; started by hand below
        const std::string dir = prepared.dir();
        int blocker = -1;
        if (busyPort) {
            blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(prepared.port());
            ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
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
            if (blocker >= 0)
                close(blocker);  // the port is the test's to free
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

        // Waits (bounded) until `file` holds `text` `times` times.
        auto waitForText = [&](const char* file, const std::string& text, int times = 1) {
            for (int i = 0; i < 1000; ++i) {
                e2e::Bytes b = e2e::readFile(dir + "/" + file);
                const std::string out(b.begin(), b.end());
                int n = 0;
                for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                    ++n;
                if (n >= times)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        };
        if (busyPort) {
            // Its wait for Enter read the terminal and came back (the port is
            // tried again and fails again): it was not stopped by the read.
            EXPECT_TRUE(waitForText("stdout.txt", "WinSock:Error - Socket could not be bound", 2));
            close(blocker);
        }
        EXPECT_TRUE(waitForText("stdout.txt", "admin> "));
        // The first prompt's read of the terminal came back as the end of input.
        EXPECT_TRUE(waitForText("stderr.txt", "the console is closed (end of input)"));
        Client c(prepared.port());
        const std::uint32_t registered = c.registerUser("alice", "secret");
        e2e::Bytes b = e2e::readFile("/proc/" + std::to_string(server) + "/stat");
        const std::string stat(b.begin(), b.end());
        const std::size_t paren = stat.rfind(')');
        const bool stopped = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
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
}

}  // namespace
