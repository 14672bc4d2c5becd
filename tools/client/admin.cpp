// admin: the operator's console of a server that runs without a terminal,
// through the Unix socket in its working directory. Each command line is
// answered with exactly what the console prints, ended by one NUL byte.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "client/commands.h"
#include "common/cli.h"

namespace {

bool sendAll(int fd, const std::string& s)
{
    std::size_t at = 0;
    while (at < s.size()) {
        ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += std::size_t(n);
    }
    return true;
}

// Prints what comes back up to the NUL. False when the server went away.
bool readAnswer(int fd)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const char* nul = static_cast<const char*>(std::memchr(buf, 0, std::size_t(n)));
        std::size_t upTo = nul ? std::size_t(nul - buf) : std::size_t(n);
        std::fwrite(buf, 1, upTo, stdout);
        if (nul) {
            std::fflush(stdout);
            return true;
        }
    }
}

}  // namespace

int client_admin(const std::string& socketPath, const std::vector<std::string>& commands)
{
    sockaddr_un sa{};
    if (socketPath.size() >= sizeof sa.sun_path)
        tool_usage("socket path '%s' is too long", socketPath.c_str());
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, socketPath.c_str(), socketPath.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        tool_fail("cannot connect to %s: %s (is the server running in this directory?)",
                  socketPath.c_str(), std::strerror(errno));

    auto run = [fd, &socketPath](const std::string& line) {
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
            tool_usage("a command is one line");
        if (!sendAll(fd, line + "\n") || !readAnswer(fd))
            tool_fail("the server closed %s", socketPath.c_str());
    };
    if (!commands.empty()) {
        for (const auto& c : commands)
            run(c);
    } else {
        bool tty = isatty(STDIN_FILENO);
        std::string line;
        for (;;) {
            if (tty) {
                std::fputs("admin> ", stdout);
                std::fflush(stdout);
            }
            if (!std::getline(std::cin, line))
                break;
            run(line);
        }
        if (tty)
            std::fputs("\n", stdout);
    }
    close(fd);
    return 0;
}
