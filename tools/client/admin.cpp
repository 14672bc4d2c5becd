// admin: the operator's console of a server that runs without a terminal,
// through the local socket in its working directory. Each command line is
// answered with exactly what the console prints, ended by one NUL byte.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "client/commands.h"
#include "common/cli.h"
#include "platform/local.h"
#include "platform/terminal.h"

namespace {

// Prints what comes back up to the NUL. False when the server went away.
bool readAnswer(int fd)
{
    char buf[4096];
    for (;;) {
        long n = sys_localRecv(fd, buf, sizeof buf);
        if (n < 0)
            continue;
        if (n == 0)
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
    std::string reason;
    int fd = sys_localConnect(socketPath.c_str(), reason);
    if (fd < 0)
        tool_fail("cannot connect to %s: %s (is the server running in this directory?)",
                  socketPath.c_str(), reason.c_str());

    auto run = [fd, &socketPath](const std::string& line) {
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
            tool_usage("a command is one line");
        if (!sys_localSendAll(fd, (line + "\n").data(), line.size() + 1) || !readAnswer(fd))
            tool_fail("the server closed %s", socketPath.c_str());
    };
    if (!commands.empty()) {
        for (const auto& c : commands)
            run(c);
    } else {
        bool tty = sys_isTerminal(stdin);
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
    sys_localClose(fd);
    return 0;
}
