// The real server against clients that do not play along: admin.sock
// connections that sit idle, however many, never lock the operator out, and
// one that never reads its replies holds up nobody else; players behind one
// address who wait for the world before they send anything still get it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

const std::string HELP_START = "  list <all/online/banned/map/*user*>\n";

int connectTo(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    timeval tv{3, 0};  // a connection or reply that does not come within 3 s counts as none
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one line and reads the reply up to its NUL; "<none>" when the
// server closed the connection or said nothing within the time-out.
std::string command(int fd, const std::string& line)
{
    std::string out = line + "\n";
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
        return "<none>";
    std::string got;
    char ch;
    for (;;) {
        if (recv(fd, &ch, 1, 0) != 1)
            return "<none>";
        if (ch == '\0')
            return got;
        got += ch;
    }
}

}  // namespace

TEST(AdminSocketLoad, IdleAndNonReadingConnectionsNeverLockTheOperatorOut)
{
    E2E_SKIP_ON_WINDOWS("the admin console is a named pipe there, not a Unix socket");
    E2E_SKIP_ON_WINDOWS("its admin socket is a named pipe, which a Linux test cannot open");
    e2e::Server s;
    s.start();
    std::string path = s.dir() + "/admin.sock";
    std::vector<int> fds;
    // One that sends a stream of commands and reads nothing.
    int hog = connectTo(path);
    ASSERT_GE(hog, 0);
    fds.push_back(hog);
    std::string many;
    for (int i = 0; i < 800; ++i)
        many += "help\n";
    ASSERT_EQ(send(hog, many.data(), many.size(), MSG_NOSIGNAL), ssize_t(many.size()));
    // Twenty that connect and say nothing.
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int op = connectTo(path);
    ASSERT_GE(op, 0);
    fds.push_back(op);
    std::string reply = command(op, "help");
    EXPECT_EQ(reply.compare(0, HELP_START.size(), HELP_START), 0) << reply;
    EXPECT_EQ(command(op, "list all"), "  Total users: 0\n");
    for (int fd : fds)
        close(fd);
}

// Twenty players behind one address log in at once and wait for the world
// before they send anything: the four beyond the bound of full streams are
// held, yet each gets tick packets, the first pass and then one in ten.
TEST(HeldSessions, PlayersWaitingForTheWorldBehindOneAddressAllGetIt)
{
    e2e::Server s;
    s.start();
    std::vector<std::unique_ptr<e2e::Client>> players;
    for (int i = 0; i < 20; ++i) {
        players.push_back(std::make_unique<e2e::Client>(s.port()));
        std::string name = "player" + std::to_string(i);
        ASSERT_EQ(players.back()->registerUser(name, "secret"), 252u);
        auto r = players.back()->login(name, "secret");
        ASSERT_TRUE(r && r->type == 247u) << name;
    }
    for (std::size_t i = 0; i < players.size(); ++i)
        EXPECT_TRUE(players[i]->recvType(234, 3000)) << "player" << i << " got no persona list";
    // A held one gets a pass now and then, not every pass.
    int lists = 0;
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500);)
        lists += players.back()->recvType(234, 500) ? 1 : 0;
    EXPECT_GE(lists, 1);
    EXPECT_LE(lists, 5) << "about one pass in ten over 2.5 s";
}
