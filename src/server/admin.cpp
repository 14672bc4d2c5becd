// The admin socket: command lines in, console output and a NUL out, each
// command run on the world's owner through the console's own command handling. Sockets
// never block: a reply the client does not read waits in its connection's
// outbox, which holds one reply at most (the connection is not read again
// until it has gone), so a client that never reads holds up only itself. A
// connection quiet for ADMIN_IDLE_TIMEOUT is closed, and a new one that finds
// every place taken pushes out the one quiet the longest.
#include "server/admin.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/events.h"
#include "platform/clock.h"
#include "platform/local.h"
#include "platform/memfile.h"
#include "platform/system.h"
#include "server/console.h"
#include "server/console_hint.h"
#include "server/server_testing.h"

namespace {

constexpr std::size_t MAX_PENDING = 4096;  // unrun input beyond this ends the connection

struct Client {
    int fd;
    std::string pending;   // received, not yet run
    std::string outbox;    // the reply being sent
    std::size_t sent = 0;  // bytes of `outbox` already sent
    u32 lastActive;        // tick of the last byte in or out
    bool inputDone = false;  // the client has finished sending
    bool hints = false;      // replies carry the console's hint
    bool terminal = false;   // names in replies are escaped for a terminal
};

int listenFd = -1;
std::string socketPath;
std::vector<Client> clients;

// Sends what the socket takes of the outbox. False when the connection failed.
bool flush(Client& c, u32 now)
{
    while (c.sent < c.outbox.size()) {
        long n = sys_localSend(c.fd, c.outbox.data() + c.sent, c.outbox.size() - c.sent);
        if (n < 0)
            return false;
        if (n == 0)
            return true;  // full: the rest when it is writable
        c.sent += std::size_t(n);
        c.lastActive = now;
    }
    c.outbox.clear();
    c.sent = 0;
    return true;
}

// Runs the complete lines the client has sent, one at a time, each once the
// reply before it has gone. Returns false when the connection is to be closed.
bool runLines(Client& c, u32 now)
{
    for (;;) {
        if (!flush(c, now))
            return false;
        std::size_t eol = c.pending.find('\n');
        if (!c.outbox.empty() || eol == std::string::npos)
            break;
        std::string line = c.pending.substr(0, eol);
        c.pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == ADMIN_HINTS_LINE) {
            c.hints = true;
            continue;
        }
        const bool terminalLine = line == ADMIN_TERMINAL_LINE;
        c.terminal = c.terminal || terminalLine;
        sys_memFile out;
        if (!sys_memOpen(out))
            return false;
        std::string note;
        if (!terminalLine)
            console_execute(line.c_str(), out.f, c.terminal, &note);
        c.outbox = sys_memClose(out);
        c.outbox.push_back('\0');
        if (c.hints) {
            // The hint, then what the command confirms, a line each.
            std::string hint = terminalLine ? std::string() : console_hint(line.c_str());
            if (!hint.empty() && !note.empty())
                hint += '\n';
            c.outbox += hint + note;
            c.outbox.push_back('\0');
        }
    }
    return c.pending.size() <= MAX_PENDING;
}

// Reads what has come and runs it. Returns false when the connection is to
// be closed.
bool receive(Client& c, u32 now)
{
    char buf[4096];
    long n = sys_localRecv(c.fd, buf, sizeof buf);
    if (n == 0)
        c.inputDone = true;  // what it sent still runs, and its replies go
    if (n > 0) {
        c.pending.append(buf, std::size_t(n));
        c.lastActive = now;
    }
    return runLines(c, now);
}

// A client that has finished sending is closed once its last reply has gone.
bool finished(const Client& c) { return c.inputDone && c.outbox.empty(); }

void drop(std::size_t i)
{
    sys_localClose(clients[i].fd);
    clients.erase(clients.begin() + long(i));
}

// Takes a waiting connection; with every place taken, the connection quiet
// the longest makes room.
void accept(u32 now)
{
    int fd = sys_localAccept(listenFd);
    if (fd < 0)
        return;
    if (!sys_localSetNonBlocking(fd)) {
        sys_localClose(fd);
        return;
    }
    if (clients.size() >= ADMIN_CLIENTS) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < clients.size(); ++i)
            if (sys_elapsed(now, clients[i].lastActive) > sys_elapsed(now, clients[oldest].lastActive))
                oldest = i;
        drop(oldest);
    }
    clients.push_back({fd, {}, {}, 0, now});
}

// Milliseconds until the first connection's idle time-out, capped by `waitMs`.
int waitFor(int waitMs, u32 now)
{
    for (const Client& c : clients) {
        u32 quiet = sys_elapsed(now, c.lastActive);
        int left = quiet >= ADMIN_IDLE_TIMEOUT ? 0 : int(ADMIN_IDLE_TIMEOUT - quiet);
        if (waitMs < 0 || left < waitMs)
            waitMs = left;
    }
    return waitMs;
}

}  // namespace

bool admin_open(const char* path)
{
    sys_localFailure failure;
    std::string reason;
    int fd = sys_localListen(path, ADMIN_CLIENTS, failure, reason);
    if (fd < 0) {
        const char* what = failure == sys_localFailure::create ? "create" : "listen on";
        event_warning("Admin:Warning - Could not %s %s: %s", what, path, reason.c_str());
        return false;
    }
    listenFd = fd;
    socketPath = path;
    return true;
}

bool admin_serveStep(int waitMs)
{
    std::vector<sys_pollItem> fds;
    fds.push_back({listenFd, false, false, false});
    for (const Client& c : clients)
        fds.push_back({c.fd, !c.outbox.empty(), false, false, !c.outbox.empty() || c.inputDone});
    if (sys_localPoll(fds.data(), fds.size(), waitFor(waitMs, sys_tick())) < 0)
        return false;
    u32 now = sys_tick();
    for (std::size_t i = clients.size(); i-- > 0;) {
        Client& c = clients[i];
        bool keep = true;
        if (fds[i + 1].writable)
            keep = runLines(c, now);
        if (keep && fds[i + 1].readable)
            keep = receive(c, now);
        if (!keep || finished(c) || sys_elapsed(now, c.lastActive) >= ADMIN_IDLE_TIMEOUT)
            drop(i);
    }
    if (fds[0].readable)
        accept(now);
    return true;
}

void admin_serve()
{
    while (admin_serveStep(-1)) {
    }
}

void admin_close()
{
    if (!socketPath.empty())
        sys_localRemove(socketPath.c_str());
}

int admin_clientCountForTest() { return int(clients.size()); }

void admin_resetForTest()
{
    while (!clients.empty())
        drop(clients.size() - 1);
    sys_localClose(listenFd);
    listenFd = -1;
    admin_close();
    socketPath.clear();
}
