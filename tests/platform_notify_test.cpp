// Readiness notices: the datagram itself, and when the server sends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/notify.h"
#include "support/e2e.h"

namespace {

// A datagram socket standing in for the service manager's, bound to a path
// or, for a name beginning with '@', to an abstract name. NOTIFY_SOCKET
// names it while the listener lives.
struct Listener {
    int fd = -1;
    std::string dir;

    explicit Listener(bool abstract)
    {
        dir = e2e::makeTempDir();
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string name = abstract ? "@tarnwick-notify-test-" + std::to_string(getpid()) : dir + "/notify";
        std::memcpy(a.sun_path, name.data(), name.size());
        if (abstract)
            a.sun_path[0] = '\0';
        auto len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~Listener()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd);
        e2e::removeTree(dir);
    }
    // The next datagram, or "" when none came within `ms`.
    std::string next(int ms = 5000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "";
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, std::size_t(n)) : "";
    }
};

}  // namespace

TEST(PlatformNotify, StateReachesPathAndAbstractSockets)
{
    for (bool abstract : {false, true}) {
        Listener l(abstract);
        EXPECT_TRUE(notify_send("READY=1")) << "abstract " << abstract;
        EXPECT_EQ(l.next(), "READY=1") << "abstract " << abstract;
    }
}

TEST(PlatformNotify, WithoutASocketNothingIsSent)
{
    struct Case {
        const char* value;  // nullptr: unset
    } cases[] = {{nullptr}, {""}, {"relative/path"}, {"/nonexistent/dir/notify"}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("NOTIFY_SOCKET", c.value, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        EXPECT_FALSE(notify_send("READY=1")) << (c.value ? c.value : "(unset)");
    }
    unsetenv("NOTIFY_SOCKET");
}

// The server is ready once it answers on its port, and says so; a stop
// says STOPPING=1 before the exit save. Standard output is what it always was.
TEST(ServerNotify, ReadyAfterBindAndStoppingOnSignal)
{
    E2E_SKIP_ON_WINDOWS("Windows has no notification socket");
    Listener l(false);
    e2e::Server s;
    s.start(false);
    ASSERT_EQ(l.next(), "READY=1") << s.output() << s.stderrText();
    e2e::Client c(s.port());
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
    int status = s.stop(SIGTERM);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(l.next(), "STOPPING=1");
    EXPECT_EQ(l.next(200), "");
    EXPECT_EQ(e2e::readFile(s.dir() + "/server.db").size(), 81u);
    EXPECT_EQ(s.output().find("READY"), std::string::npos);
}
