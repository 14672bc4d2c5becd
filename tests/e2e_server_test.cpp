// The server process from outside: start-up, the database across restarts,
// the signals that end it, failed saves and the admin socket.
#include <cstring>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;

// Printed first at start-up, so a test that compares the whole output must put it in front of what
// it expects.
const char* const BANNER = "Orlam's Tarnwick GameServer\nhttps://tarnwick.example.org/\n\n";

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(StartupTest, MapTotalZeroIsRefusedWithOneLine)
{
    ServerOptions o;
    o.mapTotal = 0;
    Server s(o);
    s.start(false);
    // The process has to end by itself here; the output is read after that, so the comparison
    // below sees all of it.
    EXPECT_TRUE(exitedWith(s.wait(5000), 1));
    EXPECT_EQ(s.output(), std::string(BANNER) +
                              "Server:Error - The map total of server.dat is 0; at least one map is needed\n");
}

TEST(StartupTest, ThreeMapsWithOnlyTheFirstFilePresent)
{
    ServerOptions o;
    o.mapTotal = 3;
    // Set so that the two logins below differ in nothing but their last argument: 1 is answered
    // with 251, and 2, equal to this value, with 247.
    o.version = 2;
    Server s(o);
    s.start();
    EXPECT_EQ(s.console("list map"),
              "  Map: 0\n  Map: 1\n  Map: 2\n  Total maps: 3\n");
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_EQ(c.login("alice", "secret", 1)->type, 251u);
    EXPECT_EQ(c.login("alice", "secret", 2)->type, 247u);
}

TEST(StartupTest, BusyPortIsRetriedAfterEachKeyPress)
{
    Server s;
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not inherited by the server
    // Zeroed, so the address stays INADDR_ANY and the blocker holds the port on every local
    // address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port());
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    s.start(false);
    const std::string busy = "WinSock:Error - Socket could not be bound to address\n";
    ASSERT_TRUE(s.waitFor(busy));
    s.input("\n");
    // Waiting for the banner and both errors in a row keeps the first error, already in the
    // output, from satisfying this wait.
    ASSERT_TRUE(s.waitFor(std::string(BANNER) + busy + busy));
    // The port must be free before the next newline goes in, or the retry would fail a third time.
    close(blocker);
    s.input("\n");
    ASSERT_TRUE(s.waitFor("admin> ")) << s.output() << "\n--stderr--\n" << s.stderrText();
    // Exact equality also proves that no further bind error and no second prompt were printed.
    EXPECT_EQ(s.output(), std::string(BANNER) + busy + busy + "admin> ");
    Client c(s.port());
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
}

// A stop at the busy port's prompt takes the one stop path: the save, its
// line, exit status 0.
TEST(StartupTest, StopAtTheBusyPortPromptSavesAndExitsZero)
{
    Server s;
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port());
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    s.start(false);
    ASSERT_TRUE(s.waitFor("WinSock:Error - Socket could not be bound to address\n"));
    // The blocker is still open at this point, so the server cannot slip past the busy port and
    // must handle the signal while it waits there.
    const int status = s.stop(SIGINT);
    close(blocker);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(s.stderrText().find("tarnwick-server: saved 0 accounts to "), std::string::npos) << s.stderrText();
}

// Everything stored comes back after a stop and a start in the same directory.
TEST(DatabaseTest, SignalSavesAndRestartRestoresEveryAccount)
{
    // Each signal gets a fresh directory, so no account of an earlier round can make a later one
    // pass.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        std::string dir = e2e::makeTempDir();
        std::string before;
        {
            ServerOptions o;
            o.dir = dir;
            Server s(o);
            s.start();
            Client c(s.port());
            ASSERT_EQ(c.registerUser("alice", "pw1"), 252u);
            ASSERT_EQ(c.registerUser("bob", "pw2", 7), 252u);
            ASSERT_EQ(c.registerUser("carol", "pw3", 8), 252u);
            ASSERT_EQ(c.login("bob", "pw2")->type, 247u);
            s.console("setExp alice 42");
            // Chosen to exceed 16 bits, so that the check of the file below shows the value cut to
            // its low half.
            s.console("setSeq alice 70000");
            s.console("setState carol 3");
            s.console("freeze carol");
            s.console("ban alice");
            // Taken after the last change and before the stop. It is declared outside this block
            // because the second server's answers are compared with it.
            before = s.console("list all") + s.console("list alice") + s.console("list carol");
            EXPECT_TRUE(exitedWith(s.stop(sig), 0)) << "signal " << sig;
        }
        Bytes db = e2e::readFile(dir + "/server.db");
        // Each account takes 81 bytes, in order of registration: alice starts at 0, bob at 81 and
        // carol at 162. Byte 1 of each record holds the status checked below.
        ASSERT_EQ(db.size(), 3u * 81u);
        EXPECT_EQ(db[1], 2) << "alice is banned and was never online";
        EXPECT_EQ(db[81 + 1], 1) << "bob was online when saved";
        EXPECT_EQ(db[162 + 1], 4) << "carol is frozen";
        // The low byte comes first: 70000 - 65536 = 4464 = 0x1170, so byte 79 is 0x70 and byte 80
        // is 0x11.
        EXPECT_EQ(db[79] | db[80] << 8, 70000 & 0xFFFF);
        {
            ServerOptions o;
            o.dir = dir;
            Server s(o);
            // Cleared on the last server to use the directory; the first one had to leave it
            // behind for this restart.
            s.keepDir = false;
            s.start();
            // Bob's record was saved with the online status, but a restart must not bring him back
            // as online.
            EXPECT_EQ(s.console("list online"), "  Total users online: 0/3\n");
            EXPECT_EQ(s.console("list all") + s.console("list alice") + s.console("list carol"),
                      before);
            Client c(s.port());
            EXPECT_EQ(c.login("alice", "pw1")->type, 248u);
            EXPECT_EQ(c.login("carol", "wrong")->type, 249u);
            auto r = c.login("bob", "pw2");
            ASSERT_EQ(r->type, 247u);
            // Bob was registered second, so uid 1 shows that the order of the records survived the
            // restart.
            EXPECT_EQ(r->uid, 1u);
        }
    }
}

TEST(DatabaseTest, CorruptedMarkerIsReportedAndTheRecordLoaded)
{
    std::string dir = e2e::makeTempDir();
    // Two records of 81 bytes. The zero fill ends the names written below and gives the address
    // 00000000 in the listing.
    Bytes db(81 * 2, 0);
    // The first byte of a record is its marker. The expected output has a single error, so 0x00 is
    // reported and the 0x18 of the second record is accepted. The reported offset is 1 although
    // the bad byte lies at 0.
    db[0] = 0x00;
    db[81] = 0x18;
    // Names start at byte 2 of a record, which puts the second one at 81 + 2 = 83.
    std::memcpy(&db[2], "first", 5);
    std::memcpy(&db[83], "second", 6);
    e2e::writeFile(dir + "/server.db", db);
    ServerOptions o;
    o.dir = dir;
    Server s(o);
    s.keepDir = false;
    s.start();
    EXPECT_EQ(s.output(), std::string(BANNER) + "  Console:Error - Loading corrupted user at offset 00000001\nadmin> ");
    EXPECT_EQ(s.console("list all"), "  0: first:00000000\n  1: second:00000000\n  Total users: 2\n");
}

// A save that cannot be written says so and leaves the old file whole.
TEST(DatabaseTest, FailedSaveKeepsTheOldFile)
{
    E2E_SKIP_ON_WINDOWS("the full disk is made with RLIMIT_FSIZE, a Linux limit");
    std::string dir = e2e::makeTempDir();
    {
        ServerOptions o;
        o.dir = dir;
        Server s(o);
        s.start();
        Client c(s.port());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(c.registerUser("user" + std::to_string(i), "secret", std::uint32_t(i + 1)), 252u);
        // A save that works prints nothing, so an empty answer is the success case.
        EXPECT_EQ(s.console("save"), "");
        EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
    }
    Bytes old = e2e::readFile(dir + "/server.db");
    ASSERT_EQ(old.size(), 243u);

    ServerOptions o;
    o.dir = dir;
    // More than one record of 81 bytes but less than the 4 * 81 = 324 the save needs, so the write
    // fails part of the way through. The limit does not affect reading, so the old 243 bytes still
    // load.
    o.fileSizeLimit = 100;  // as good as a full disk
    Server s(o);
    s.keepDir = false;
    s.start();
    Client c(s.port());
    ASSERT_EQ(c.registerUser("user3", "secret", 9), 252u);
    EXPECT_EQ(s.console("save"), "UserSave:Error - Could not save server.db: File too large\n");
    EXPECT_EQ(e2e::readFile(dir + "/server.db"), old);
    EXPECT_EQ(s.console("list all").substr(0, 4), "  0:");  // still serving
    // The stop saves again and fails again, which turns the exit status from 0 into 1.
    EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 1));
    EXPECT_EQ(e2e::readFile(dir + "/server.db"), old);
    // The dot at the end of the pattern keeps server.db itself from matching; what it catches is a
    // name with something after it, such as server.db.tmp.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find("server.db."), std::string::npos)
            << "temporary file left: " << entry.path();
}

// A save whose temporary file cannot be made says why and writes nothing:
// a directory in the temporary file's place, and a read-only directory (as
// root, the server then runs as another user).
TEST(DatabaseTest, UnwritableTemporaryMakesTheSaveFailLoudly)
{
    struct Case {
        const char* what;
        bool readOnlyDir;  // else a directory named server.db.tmp
        const char* error;
    };
    std::vector<Case> cases = {{"a directory named server.db.tmp", false, "File exists"}};
    if (!e2e::windowsBuild() || geteuid() != 0)  // wine's prefix is root's own
        cases.push_back({"a read-only directory", true, "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions o;
        // Root may write into a directory whatever its mode bits say, so the read-only case would
        // not fail for a server running as root.
        o.asAnotherUser = true;
        Server s(o);
        s.start();
        Client c2(s.port());
        ASSERT_EQ(c2.registerUser("alice", "secret"), 252u);
        const std::string temp = s.dir() + "/server.db.tmp";
        if (c.readOnlyDir)
            ASSERT_EQ(chmod(s.dir().c_str(), 0555), 0);
        else
            ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        const std::string out = s.console("save");
        const std::string prefix = "UserSave:Error - Could not save server.db: ";
        if (e2e::windowsBuild())  // the system's own words differ
            EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
        else
            EXPECT_EQ(out, prefix + c.error + "\n");
        // Write permission has to come back before the clean-up, since entries of a read-only
        // directory cannot be removed by an ordinary user.
        chmod(s.dir().c_str(), 0755);
        // No save has succeeded in this directory yet, so any server.db here would come from the
        // failed one.
        EXPECT_FALSE(e2e::fileExists(s.dir() + "/server.db"));
        // In the read-only case there is no such directory; the call then fails and its result is
        // ignored.
        rmdir(temp.c_str());
    }
}

// Sends one command over a connection of its own and collects the answer up to the NUL that ends
// it. Failures come back as text in angle brackets, so a caller's EXPECT_EQ fails and shows what
// went wrong.
std::string adminCommand(const std::string& path, const std::string& line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared struct in
    // place, so the path stays terminated even when it is cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "<no connection>";
    }
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) != ssize_t(out.size()))
        return "<write failed>";
    std::string got;
    char ch;
    // The end of the stream or a read error ends the loop too, so an answer cut off early is
    // returned as far as it came.
    while (read(fd, &ch, 1) == 1 && ch != '\0')
        got += ch;
    close(fd);
    return got;
}

TEST(AdminSocketTest, AnswersAsTheConsoleWouldAndIsPrivate)
{
    E2E_SKIP_ON_WINDOWS("its admin socket is a named pipe, which a Linux test cannot open");
    Server s;
    s.start();
    std::string path = s.dir() + "/admin.sock";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_EQ(adminCommand(path, "list all"), "  0: alice:0100007F\n  Total users: 1\n");
    EXPECT_EQ(adminCommand(path, "list nobody"), "  Console:Error - User does not exist\n");
    EXPECT_EQ(adminCommand(path, "ban alice"), "");
    // The ban went in through the socket and is read back on the console, so both must act on the
    // same accounts.
    EXPECT_EQ(s.console("list banned"), "  0: alice:0100007F\n  Total users banned: 1/1\n");
    EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
    EXPECT_FALSE(e2e::fileExists(path));
}

// A regular file named admin.sock: the server serves on without the admin
// socket, and says so on standard error with a time stamp, not on standard
// output.
TEST(AdminSocketTest, AFileInItsPlaceIsAWarningOnStandardError)
{
    E2E_SKIP_ON_WINDOWS("its admin socket is a named pipe");
    Server s;
    // Written before the start, so the name is already taken when the server wants to create its
    // socket.
    e2e::writeFile(s.dir() + "/admin.sock", e2e::Bytes{'x'});
    s.start();
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_EQ(s.output().find("Admin:"), std::string::npos) << s.output();
    std::string err;
    // The warning may reach the file a little after the server answers, so this polls up to 50
    // times with 20 ms between reads, about one second in all.
    for (int i = 0; i < 50 && err.find("Admin:Warning") == std::string::npos; ++i, usleep(20000))
        err = s.stderrText();
    // The wording between "Could not" and the file name is left open, as is the reason after the
    // colon; the time stamp and the file name are fixed.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d\d:\d\d:\d\dZ Admin:Warning - Could not [a-z ]+ admin\.sock: )")))
        << err;
}

}  // namespace
