// The admin socket: command lines in, console output and a NUL out, each
// command under `cs` through the console's own command handling.
#include "server/admin.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/local.h"
#include "platform/memfile.h"
#include "platform/system.h"
#include "server/console.h"

namespace {

constexpr int MAX_CLIENTS = 8;
constexpr std::size_t MAX_PENDING = 4096;  // a line longer than this ends the connection

int listenFd = -1;
std::string socketPath;

struct Client {
    int fd;
    std::string pending;
};

// Runs every complete line the client has sent. Returns false when the
// connection is to be closed.
bool runLines(Client& c)
{
    std::size_t eol;
    while ((eol = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, eol);
        c.pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        sys_memFile out;
        if (!sys_memOpen(out))
            return false;
        console_execute(line.c_str(), out.f);
        std::string text = sys_memClose(out);
        bool ok = sys_localSendAll(c.fd, text.data(), text.size()) && sys_localSendAll(c.fd, "", 1);
        if (!ok)
            return false;
    }
    return c.pending.size() <= MAX_PENDING;
}

}  // namespace

bool admin_open(const char* path)
{
    sys_localFailure failure;
    std::string reason;
    int fd = sys_localListen(path, MAX_CLIENTS, failure, reason);
    if (fd < 0) {
        const char* what = failure == sys_localFailure::create ? "create" : "listen on";
        sys_print("Admin:Warning - Could not %s %s: %s\n", what, path, reason.c_str());
        return false;
    }
    listenFd = fd;
    socketPath = path;
    return true;
}

void admin_serve()
{
    std::vector<Client> clients;
    for (;;) {
        std::vector<sys_pollItem> fds;
        fds.push_back({listenFd, false, false, false});
        for (const Client& c : clients)
            fds.push_back({c.fd, false, false, false});
        if (sys_localPoll(fds.data(), fds.size(), -1) < 0)
            return;
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (!fds[i + 1].readable)
                continue;
            char buf[1024];
            long n = sys_localRecv(clients[i].fd, buf, sizeof buf);
            bool keep = n != 0;
            if (n > 0) {
                clients[i].pending.append(buf, std::size_t(n));
                keep = runLines(clients[i]);
            }
            if (!keep) {
                sys_localClose(clients[i].fd);
                clients.erase(clients.begin() + long(i));
            }
        }
        if (fds[0].readable) {
            int c = sys_localAccept(listenFd);
            if (c >= 0) {
                if (clients.size() < MAX_CLIENTS)
                    clients.push_back({c, {}});
                else
                    sys_localClose(c);
            }
        }
    }
}

void admin_close()
{
    if (!socketPath.empty())
        sys_localRemove(socketPath.c_str());
}
