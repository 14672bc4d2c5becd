// The server as a Windows service, driven as an administrator would: wine's
// sc and net against tarnwick-server.exe service install / remove, the
// service's output in its log files, the save on a stop. On Linux the
// command says that it is for Windows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "support/tools.h"

namespace {

// Runs `command` through the shell within `seconds`; its status, and what it
// printed on both outputs in `out`.
int shell(const std::string& command, std::string& out, int seconds = 60)
{
    out.clear();
    std::string bounded = "timeout " + std::to_string(seconds) + " " + command + " 2>&1";
    std::FILE* p = popen(bounded.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string text(const e2e::Bytes& b) { return std::string(b.begin(), b.end()); }

struct WindowsService : ::testing::Test {
    std::string wine = std::getenv("TARNWICK_RUNNER") ? std::getenv("TARNWICK_RUNNER") : "";
    std::string exe = std::getenv("TARNWICK_SERVER") ? std::getenv("TARNWICK_SERVER") : "";
    std::string dir;
    std::string out;

    int server(const std::string& args) { return shell(quote(wine) + " " + quote(exe) + " " + args, out); }
    int system(const std::string& args) { return shell(quote(wine) + " " + args, out); }

    // Waits for sc query to show the service in `state` ("RUNNING").
    bool waitForState(const std::string& state, int seconds = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            system("sc query tarnwick");
            if (out.find(state) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    void SetUp() override
    {
        if (!e2e::windowsBuild())
            GTEST_SKIP() << "the service is the Windows build's (TARNWICK_RUNNER and TARNWICK_SERVER unset)";
        dir = e2e::makeTempDir();
        server("service remove");  // one left by a run that failed half way
    }

    void TearDown() override
    {
        if (dir.empty())
            return;
        system("net stop tarnwick");
        server("service remove");
        e2e::removeTree(dir);
    }
};

TEST_F(WindowsService, InstalledStartsLogsSavesOnStopAndIsRemoved)
{
    const std::uint16_t port = e2e::freePort();
    e2e::writeFile(dir + "/server.dat", e2e::serverDat(port));
    std::filesystem::create_directory(dir + "/map");
    e2e::writeFile(dir + "/map/0.esm", e2e::mapFile(16, 16, e2e::Bytes(256, 0)));

    // A world folder that others may change is refused, with what to do (wine
    // shows a folder's mode bits as its access list).
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    EXPECT_EQ(server("service install -C " + quote(e2e::serverPath(dir))), 1) << out;
    EXPECT_NE(out.find("may be changed by Everyone"), std::string::npos) << out;
    EXPECT_NE(out.find("not an administrator"), std::string::npos) << out;
    EXPECT_NE(out.find("icacls"), std::string::npos) << out;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);

    // The options are checked as a start checks them, and kept.
    EXPECT_EQ(server("service install -C " + quote(e2e::serverPath(dir)) + " --bind nowhere"), 2) << out;
    ASSERT_EQ(server("service install -C " + quote(e2e::serverPath(dir)) + " --bind 127.0.0.1"), 0) << out;
    EXPECT_NE(out.find("service tarnwick installed"), std::string::npos) << out;
    EXPECT_EQ(server("service install -C " + quote(e2e::serverPath(dir))), 1) << out;
    EXPECT_NE(out.find("installed already"), std::string::npos) << out;
    EXPECT_NE(server("service run"), 0) << "only the service manager runs it";

    system("net start tarnwick");
    ASSERT_TRUE(waitForState("RUNNING")) << out << text(e2e::readFile(dir + "/server.err.log"));
    // Running means the port is bound: a registration is answered at once.
    tools::Result r = tools::run("tarnwick-client", {"--port", std::to_string(port), "register", "alice", "secret"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    system("net stop tarnwick");
    ASSERT_TRUE(waitForState("STOPPED")) << out;
    EXPECT_NE(out.find("WIN32_EXIT_CODE    : 0"), std::string::npos) << out;
    EXPECT_EQ(e2e::readFile(dir + "/server.db").size(), 81u) << "the stop saved the account";
    const std::string stdoutLog = text(e2e::readFile(dir + "/server.out.log"));
    const std::string stderrLog = text(e2e::readFile(dir + "/server.err.log"));
    EXPECT_EQ(stdoutLog.rfind("Orlam's Tarnwick GameServer\r\n", 0), 0u) << stdoutLog;
    EXPECT_NE(stderrLog.find("listening on UDP 127.0.0.1:" + std::to_string(port)), std::string::npos) << stderrLog;
    EXPECT_EQ(stdoutLog.find("listening on UDP"), std::string::npos) << "the two outputs stay apart";

    ASSERT_EQ(server("service remove"), 0) << out;
    EXPECT_EQ(server("service remove"), 1) << out;
    EXPECT_NE(out.find("not installed"), std::string::npos) << out;
}

TEST(ServiceCommandTest, IsForWindowsOnLinux)
{
    if (e2e::windowsBuild())
        GTEST_SKIP() << "the Windows build has the service";
    e2e::ServerOptions o;
    o.args = {"service", "install"};
    e2e::Server s(o);
    s.start(false);
    EXPECT_EQ(s.wait(5000), 2 << 8);
    EXPECT_NE(s.stderrText().find("service is a Windows command"), std::string::npos) << s.stderrText();
    EXPECT_EQ(s.output(), "");
}

}  // namespace
