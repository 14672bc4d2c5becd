// What the operator sees on standard error from the real server: start-up
// and shutdown lines, event lines and --quiet, the copy of a damaged
// server.db, a busy port, and the terminal after a stop or a Ctrl+D.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until the server's standard error holds `part`.
bool stderrHas(Server& s, const std::string& part, int ms = 3000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (has(s.stderrText(), part))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(OperatorLinesTest, StartupAndShutdownSayWhatWasLoadedAndSaved)
{
    ServerOptions o;
    o.mapTotal = 3;
    Server s(o);
    e2e::writeFile(s.dir() + "/map/1.esm", Bytes{8, 0, 8, 0, 1, 2, 3});  // 64 cells announced
    s.start();
    std::string err = s.stderrText();
    EXPECT_TRUE(has(err, "tarnwick-server: maps: 2 of 3 loaded; missing (empty maps): map/2.esm\n")) << err;
    EXPECT_TRUE(has(err, "tarnwick-server: warning: map/1.esm is shorter than its header announces (7 bytes for "
                         "8 x 8 cells; missing cells read 0)\n"))
        << err;
    EXPECT_TRUE(has(err, "tarnwick-server: accounts: none yet (")) << err;
    EXPECT_TRUE(has(err, "tarnwick-server: listening on UDP 0.0.0.0:" + std::to_string(s.port()) +
                             " (every local address)\n"))
        << err;

    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
    std::string db = e2e::serverPath(std::filesystem::canonical(s.dir()).string() + "/server.db");
    EXPECT_TRUE(has(s.stderrText(), "tarnwick-server: saved 1 account to " + db + "\n"))
        << s.stderrText();

    ServerOptions again;
    again.dir = s.dir();
    Server restarted(again);
    restarted.start();
    EXPECT_TRUE(has(restarted.stderrText(), "tarnwick-server: accounts: 1 account loaded from " + db + "\n"))
        << restarted.stderrText();
}

// A folder with no world (the wrong one, most often) says so before it
// serves the defaults; a short server.dat says which fields it lacks.
TEST(OperatorLinesTest, AMissingWorldIsSaidAtStartUp)
{
    {
        ServerOptions o;
        o.writeConfig = false;  // port 10101: the lines come before the bind
        o.openMap = false;
        Server s(o);
        s.start(false);
        const std::string dir = e2e::serverPath(std::filesystem::canonical(s.dir()).string());
        EXPECT_TRUE(stderrHas(s, "tarnwick-server: server.dat: none in " + dir +
                                     ", so the defaults: UDP port 10101, protocol version 1, 1 map\n"))
            << s.stderrText();
        EXPECT_TRUE(stderrHas(s, "tarnwick-server: warning: no map file in " + e2e::serverPath(
                                     std::filesystem::canonical(s.dir()).string() + "/map") +
                                     ": every map is empty"))
            << s.stderrText();
        s.stop(SIGTERM);
    }
    Server s;
    e2e::writeFile(s.dir() + "/server.dat", Bytes{0x10, 0x27, 1, 0});  // a port, half a version
    s.start(false);
    EXPECT_TRUE(stderrHas(s, "tarnwick-server: warning: server.dat holds 4 bytes of 10; the fields it lacks keep "
                             "their defaults\n"))
        << s.stderrText();
    EXPECT_EQ(s.stderrText().find("server.dat: none"), std::string::npos);
    EXPECT_EQ(s.stderrText().find("no map file"), std::string::npos);
    s.stop(SIGTERM);
}

// Every start before the first save finds the damage again (a busy port, a
// kill, refused saves): the copy is named by the file's CRC and made once.
TEST(OperatorLinesTest, DamagedDatabaseIsCopiedAsideOnceBeforeTheFirstSave)
{
    std::string dir = e2e::makeTempDir();
    Bytes db(81 * 2, 0);
    db[0] = 0x00;  // a wrong marker
    db[81] = 0x18;
    std::memcpy(&db[2], "first", 5);
    std::memcpy(&db[83], "second", 6);
    e2e::writeFile(dir + "/server.db", db);
    ServerOptions o;
    o.dir = dir;
    std::string copy;
    for (int start = 0; start < 3; ++start) {
        Server s(o);
        s.start();
        std::string err = s.stderrText();
        EXPECT_TRUE(has(err, "accounts: 2 accounts loaded from ")) << err;
        EXPECT_TRUE(has(err, "(1 record with a corrupted marker, loaded as they stand)")) << err;
        std::smatch m;
        if (start == 0) {
            ASSERT_TRUE(std::regex_search(
                err, m, std::regex(R"(copied (\S+) as it was to (\S+server\.db\.corrupt-[0-9A-F]{8}) )")))
                << err;
            copy = m[2].str();
        } else {
            EXPECT_TRUE(has(err, "was already copied to " + copy + "; not copied again")) << err;
        }
        kill(s.pid(), SIGKILL);
        s.wait(5000);
    }
    int copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        copies += e.path().filename().string().rfind("server.db.corrupt-", 0) == 0;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(e2e::readFile(e2e::hostPath(copy)), db);

    Server s(o);
    s.keepDir = false;
    s.start();
    s.console("save");
    EXPECT_NE(e2e::readFile(dir + "/server.db"), db) << "the save writes the marker right";
    EXPECT_EQ(e2e::readFile(e2e::hostPath(copy)), db) << "the copy keeps what the file held";
}

TEST(OperatorLinesTest, EventLinesCarryATimeAndQuietTurnsThemOff)
{
    for (bool quiet : {false, true}) {
        ServerOptions o;
        if (quiet)
            o.args = {"--quiet"};
        Server s(o);
        s.start();
        Client c(s.port());
        ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
        ASSERT_TRUE(c.login("alice", "secret"));
        s.console("kick alice");
        s.console("ban alice");
        EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
        std::string err = s.stderrText();
        const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
        for (const char* event : {"register alice \\(uid 0\\) from 127\\.0\\.0\\.1:\\d+\n",
                                  "login alice \\(uid 0\\) from 127\\.0\\.0\\.1:\\d+ on map 0\n",
                                  "kick alice \\(uid 0\\): logged out\n", "ban alice \\(uid 0\\)\n"}) {
            bool found = std::regex_search(err, std::regex(stamp + event));
            EXPECT_EQ(found, !quiet) << event << " in:\n" << err;
        }
        EXPECT_TRUE(has(err, "listening on UDP")) << "start-up lines stay with --quiet";
        EXPECT_TRUE(has(err, "saved 1 account to")) << "shutdown lines stay with --quiet";
    }
}

// Lines held back past a burst are counted even when the server stops
// before their 10 s are up: the count comes before the shutdown line.
TEST(OperatorLinesTest, HeldBackEventLinesAreCountedAtExit)
{
    Server s;
    s.start();
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(c.login("alice", "secret")) << i;
    EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
    const std::string err = s.stderrText();
    const std::string line = " login: 5 more lines in 10 s, not shown\n";
    const std::size_t count = err.find(line);
    ASSERT_NE(count, std::string::npos) << err;
    EXPECT_LT(count, err.find("tarnwick-server: saved 1 account to")) << err;
    EXPECT_EQ(err.find("more lines", count + line.size()), std::string::npos) << "one count: " << err;
}

// Commands that change something confirm on standard error; standard
// output stays as it was (nothing for them).
TEST(OperatorLinesTest, ConsoleConfirmsChangesOnStandardErrorOnly)
{
    Server s;
    s.start();
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    // The registration's event line comes on its own time: before the first
    // command, so that only each command's own line follows it.
    ASSERT_TRUE(stderrHas(s, " register alice (uid 0) from ")) << s.stderrText();
    const std::string db = e2e::serverPath(std::filesystem::canonical(s.dir()).string() + "/server.db");
    const struct {
        const char* line;
        std::string err;  // the line expected on standard error
    } cases[] = {
        {"freeze alice", "tarnwick-server: freeze alice (uid 0): frozen, cannot move or drop until unfreeze\n"},
        {"unfreeze alice", "tarnwick-server: unfreeze alice (uid 0): can move and drop again\n"},
        {"setExp alice 500", "tarnwick-server: setExp alice (uid 0): exp 500\n"},
        {"setSeq alice 70000", "tarnwick-server: setSeq alice (uid 0): seq 4464\n"},
        {"setMap alice 0", "tarnwick-server: setMap alice (uid 0): map 0\n"},
        {"setName alice bob smith", "hint: setName takes one word as the name ('bob'); 'smith' was dropped "
                                    "(a name with spaces cannot be set here)\ntarnwick-server: setName bob (uid 0): "
                                    "renamed\n"},
        {"save", "tarnwick-server: saved 1 account to " + db + "\n"},
    };
    for (const auto& k : cases) {
        const std::size_t before = s.stderrText().size();
        EXPECT_EQ(s.console(k.line), "") << k.line;
        EXPECT_TRUE(stderrHas(s, k.err)) << k.line << ":\n" << s.stderrText();
        EXPECT_EQ(s.stderrText().substr(before), k.err) << k.line;
    }
}

TEST(OperatorLinesTest, AnnouncementReachesTheClientsAsAChatMessage)
{
    Server s;
    s.start();
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    ASSERT_TRUE(c.login("alice", "secret"));
    EXPECT_EQ(s.console("announce server restarts at noon"), "");
    // The chat list (233) names the new id; a chat request (12) for it is
    // answered with 232 from no user.
    std::uint32_t cid = 0xFFFFFFFF;
    for (int i = 0; i < 40 && cid == 0xFFFFFFFF; ++i) {
        auto list = c.recvType(233, 1000);
        ASSERT_TRUE(list) << "no chat list";
        for (int k = 0; k < 6; ++k)
            if (list->u32At(20 + 4 * std::size_t(k)) != 0xFFFFFFFF)
                cid = list->u32At(20 + 4 * std::size_t(k));
    }
    ASSERT_EQ(cid, 0u) << "the first chat id of the run";
    c.send(c.request(12).cid(cid));
    auto message = c.recvType(232, 2000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->u32At(20), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message->raw[24])), "server restarts at noon");
    EXPECT_EQ(message->u32At(72), cid);
}

// A socket on the server's port that the server does not inherit.
int blockPort(std::uint16_t port)
{
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return blocker;
}

TEST(OperatorLinesTest, BusyPortNamesTheReasonAndEndsOnceInputHasEnded)
{
    Server s;
    int blocker = blockPort(s.port());
    s.start(false);
    const std::string busy = "WinSock:Error - Socket could not be bound to address\n";
    ASSERT_TRUE(s.waitFor(busy));
    EXPECT_TRUE(stderrHas(s, "tarnwick-server: cannot bind UDP 0.0.0.0:" + std::to_string(s.port()) +
                                 " (every local address): Address already in use\n"))
        << s.stderrText();
    s.closeInput();  // a pipe that ended: nobody can press Enter
    EXPECT_TRUE(exitedWith(s.wait(5000), 1));
    EXPECT_TRUE(has(s.stderrText(), "standard input has ended and is no terminal")) << s.stderrText();
    EXPECT_EQ(s.output().find("admin> "), std::string::npos);
    close(blocker);
}

// The server on a pseudo-terminal, as an operator starts it by hand.
struct OnTerminal {
    int master = -1;
    pid_t pid = -1;
    std::string dir, out;

    explicit OnTerminal(const std::string& workDir) : dir(workDir)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        std::string slaveName = ptsname(master);
        std::string errPath = dir + "/stderr.txt";
        pid = fork();
        if (pid == 0) {
            setsid();
            int slave = open(slaveName.c_str(), O_RDWR);
            dup2(slave, 0);
            dup2(slave, 1);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            close(master);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            execl(TARNWICK_SERVER_PATH, "tarnwick-server", static_cast<char*>(nullptr));
            _exit(127);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~OnTerminal()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
    }
    bool waitFor(const std::string& text, int ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!has(out, text) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[1024];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    out.append(buf, std::size_t(n));
            }
        }
        return has(out, text);
    }
    int wait(int ms)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            waitFor("\x01", 10);  // keep the terminal drained
        }
        return -1;
    }
    std::string err()
    {
        Bytes b = e2e::readFile(dir + "/stderr.txt");
        return std::string(b.begin(), b.end());
    }
};

TEST(OperatorTerminalTest, StopLeavesTheTerminalAsItWas)
{
    Server files;  // writes server.dat and the map
    OnTerminal t(files.dir());
    termios before{};
    ASSERT_EQ(tcgetattr(t.master, &before), 0);
    ASSERT_TRUE(t.waitFor("admin> ")) << t.out;
    // The line editor takes the terminal (its own modes) before it reads.
    termios editing{};
    for (int i = 0; i < 300 && tcgetattr(t.master, &editing) == 0 && editing.c_lflag == before.c_lflag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(editing.c_lflag & ICANON, before.c_lflag & ICANON) << "the line editor never took the terminal";
    kill(t.pid, SIGTERM);
    EXPECT_TRUE(exitedWith(t.wait(5000), 0)) << t.err();
    termios after{};
    ASSERT_EQ(tcgetattr(t.master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), before.c_lflag & (ECHO | ICANON));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(OperatorTerminalTest, CtrlDSaysHowToReachTheServer)
{
    Server files;
    OnTerminal t(files.dir());
    ASSERT_TRUE(t.waitFor("admin> ")) << t.out;
    // A Ctrl+D that comes while the line editor is still taking the terminal
    // may land in the line as a character; Enter clears such a line (a word
    // the console does not know) and Ctrl+D on the fresh prompt is the end.
    for (int tries = 0; tries < 20 && !has(t.err(), "console is closed"); ++tries) {
        ASSERT_EQ(write(t.master, tries ? "\n\x04" : "\x04", tries ? 2 : 1), tries ? 2 : 1);
        t.waitFor("\x01", 500);  // drains the terminal meanwhile
    }
    EXPECT_TRUE(has(t.err(), "the console is closed (end of input); the server goes on serving"))
        << t.err() << "\n-- terminal --\n" << t.out;
    EXPECT_TRUE(has(t.err(), "tarnwick-client admin")) << t.err();
    Client c(files.port());
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u) << "still serving";
}

}  // namespace
