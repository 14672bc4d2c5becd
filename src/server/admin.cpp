// The admin socket: command lines in, console output and a NUL out, each
// command run on the world's owner through the console's own command
// handling. Sockets never block: a reply the client does not read waits in
// its connection's outbox, and the connection is not read again until it has
// gone, so a client that never reads holds up only itself. A connection quiet
// for ADMIN_IDLE_TIMEOUT is closed, and a new one that finds every place
// taken pushes out the one quiet the longest.
//
// Where the platform's wait takes local sockets beside the UDP socket, the
// connections are file events of the network loop (admin_attach): reading,
// accepting and writing happen on the loop, and a command that waits for
// another thread (a save) or walks the registry (the lists) is started there
// and answered by a job posted back to it; a list's next slice is made only
// once the outbox has room, so a connection holds about one slice at most.
// Elsewhere the connections have a thread of their own (admin_serve), which
// runs each command as a job on the loop and waits for it.
#include "server/admin.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/owner.h"
#include "net/loop.h"
#include "platform/clock.h"
#include "platform/local.h"
#include "platform/memfile.h"
#include "platform/system.h"
#include "server/console.h"
#include "server/console_hint.h"
#include "server/server_testing.h"

namespace {

constexpr std::size_t MAX_PENDING = 4096;   // unrun input beyond this ends the connection
constexpr std::size_t OUTBOX_ROOM = 65536;  // a list's next slice waits while more is unsent

struct Client {
    int fd = -1;
    u64 serial = 0;        // names the connection to a reply that comes later
    std::string pending;   // received, not yet run
    std::string outbox;    // the reply being sent
    std::size_t sent = 0;  // bytes of `outbox` already sent
    u32 lastActive = 0;    // tick of the last byte in or out
    bool inputDone = false;  // the client has finished sending
    bool hints = false;      // replies carry the console's hint
    bool terminal = false;   // names in replies are escaped for a terminal
    // On the loop: a command started and not ended, its line (for the
    // hint), and how to ask for its next piece of output.
    bool running = false;
    bool starting = false;  // inside console_start: a piece is only kept
    std::string line;
    std::function<void()> next;
};

// The admin socket's state, one record (admin_resetForTest clears it).
struct admin_state {
    int listenFd = -1;
    std::string socketPath;
    std::vector<Client> clients;
    u64 serials = 0;
    bool onLoop = false;  // served by the loop's file events
    int idleTimer = -1;   // the loop's timer for the next idle time-out
};
admin_state admin;

Client* clientOf(int fd)
{
    for (Client& c : admin.clients)
        if (c.fd == fd)
            return &c;
    return nullptr;
}

Client* clientBySerial(u64 serial)
{
    for (Client& c : admin.clients)
        if (c.serial == serial)
            return &c;
    return nullptr;
}

// Sends what the socket takes of the outbox. False when the connection failed.
bool flush(Client& c, u32 now)
{
    while (c.sent < c.outbox.size()) {
        long n = sys_localSend(c.fd, c.outbox.data() + c.sent, c.outbox.size() - c.sent);
        if (n < 0)
            return false;
        if (n == 0)
            break;  // full: the rest when it is writable
        c.sent += std::size_t(n);
        c.lastActive = now;
    }
    if (c.sent == c.outbox.size()) {
        c.outbox.clear();
        c.sent = 0;
    }
    return true;
}

// The end of a reply: its NUL, then with hints the hint for the line and what
// the command confirms, a line each, and a second NUL.
void endReply(Client& c, const std::string& line, bool terminalLine, const std::string& note)
{
    c.outbox.push_back('\0');
    if (c.hints) {
        std::string hint = terminalLine ? std::string() : console_hint(line.c_str());
        if (!hint.empty() && !note.empty())
            hint += '\n';
        c.outbox += hint + note;
        c.outbox.push_back('\0');
    }
}

// Takes the next complete line off the client's input, without its line end.
bool takeLine(Client& c, std::string& line)
{
    std::size_t eol = c.pending.find('\n');
    if (eol == std::string::npos)
        return false;
    line = c.pending.substr(0, eol);
    c.pending.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void startOnLoop(Client& c, const std::string& line);

// Runs the complete lines the client has sent, one at a time, each once the
// reply before it has gone. Returns false when the connection is to be closed.
bool runLines(Client& c, u32 now)
{
    for (;;) {
        if (!flush(c, now))
            return false;
        std::string line;
        if (c.running || !c.outbox.empty() || !takeLine(c, line))
            break;
        if (line == ADMIN_HINTS_LINE) {
            c.hints = true;
            continue;
        }
        const bool terminalLine = line == ADMIN_TERMINAL_LINE;
        c.terminal = c.terminal || terminalLine;
        if (admin.onLoop && !terminalLine) {
            startOnLoop(c, line);
            continue;  // a reply that came at once is sent in the next round
        }
        sys_memFile out;
        if (!sys_memOpen(out))
            return false;
        std::string note;
        if (!terminalLine)
            console_execute(line.c_str(), out.f, c.terminal, &note);
        c.outbox = sys_memClose(out);
        endReply(c, line, terminalLine, note);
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
bool finished(const Client& c) { return c.inputDone && c.outbox.empty() && !c.running; }

// Not read while a reply is unsent or a command runs, nor after the client
// has finished sending: then only a hang-up shows.
bool skipsRead(const Client& c) { return !c.outbox.empty() || c.inputDone || c.running; }

void drop(std::size_t i)
{
    if (admin.onLoop)
        net_unwatch(admin.clients[i].fd);
    sys_localClose(admin.clients[i].fd);
    admin.clients.erase(admin.clients.begin() + long(i));
}

// Takes a waiting connection; with every place taken, the connection quiet
// the longest makes room.
void accept(u32 now)
{
    int fd = sys_localAccept(admin.listenFd);
    if (fd < 0)
        return;
    if (!sys_localSetNonBlocking(fd)) {
        sys_localClose(fd);
        return;
    }
    std::vector<Client>& clients = admin.clients;
    if (clients.size() >= ADMIN_CLIENTS) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < clients.size(); ++i)
            if (sys_elapsed(now, clients[i].lastActive) > sys_elapsed(now, clients[oldest].lastActive))
                oldest = i;
        drop(oldest);
    }
    Client c;
    c.fd = fd;
    c.serial = ++admin.serials;
    c.lastActive = now;
    clients.push_back(std::move(c));
}

// Milliseconds until the first connection's idle time-out, capped by `waitMs`.
int waitFor(int waitMs, u32 now)
{
    for (const Client& c : admin.clients) {
        u32 quiet = sys_elapsed(now, c.lastActive);
        int left = quiet >= ADMIN_IDLE_TIMEOUT ? 0 : int(ADMIN_IDLE_TIMEOUT - quiet);
        if (waitMs < 0 || left < waitMs)
            waitMs = left;
    }
    return waitMs;
}

// ---- on the loop ----

void onClient(int fd, bool readable, bool writable);

// What the loop watches of a connection, and when the next idle time-out is.
void rewatch(const Client& c) { net_watch(c.fd, skipsRead(c), !c.outbox.empty(), onClient); }

void armIdle(u32 now)
{
    if (admin.idleTimer < 0)
        return;
    const int left = waitFor(-1, now);
    if (left < 0)
        net_timerCancel(admin.idleTimer);
    else
        net_timerSet(admin.idleTimer, now, u32(left));
}

// After anything happened to connection `c`: closes it when it is done or
// failed, else watches it for what comes next.
void settle(Client& c, bool keep, u32 now)
{
    if (!keep || finished(c)) {
        drop(std::size_t(&c - admin.clients.data()));
    } else {
        // A list's next slice once most of the one before has gone.
        if (c.running && c.next && c.outbox.size() - c.sent < OUTBOX_ROOM)
            std::exchange(c.next, nullptr)();
        rewatch(c);
    }
    armIdle(now);
}

// A piece of a started command's output, on the loop.
// A piece that comes while the command starts is only kept: runLines, which
// started it, goes on from there.
void takePiece(u64 serial, console_piece& p)
{
    Client* c = clientBySerial(serial);
    if (!c)
        return;  // closed meanwhile: the rest of a list is not asked for
    c->outbox += p.text;
    if (p.last) {
        c->running = false;
        endReply(*c, c->line, false, p.note);
    } else {
        c->next = std::move(p.next);
    }
    if (p.failed) {
        c->running = false;
        c->inputDone = true;
        c->pending.clear();
        c->outbox.clear();
        c->next = nullptr;
    }
    if (c->starting)
        return;
    const u32 now = sys_tick();
    settle(*c, !p.failed && runLines(*c, now), now);
}

void startOnLoop(Client& c, const std::string& line)
{
    c.running = true;
    c.starting = true;
    c.line = line;
    const u64 serial = c.serial;
    console_start(line.c_str(), c.terminal, [serial](console_piece& p) { takePiece(serial, p); });
    c.starting = false;
}

void onClient(int fd, bool readable, bool writable)
{
    Client* c = clientOf(fd);
    if (!c) {
        net_unwatch(fd);
        return;
    }
    const u32 now = sys_tick();
    // A connection not being read shows readable only once it hung up: a
    // reply can no longer reach it.
    bool keep = !(readable && skipsRead(*c));
    if (keep && writable)
        keep = runLines(*c, now);
    if (keep && readable && (c = clientOf(fd)))
        keep = receive(*c, now);
    if ((c = clientOf(fd)))
        settle(*c, keep, now);
}

void onListen(int, bool readable, bool)
{
    if (!readable)
        return;
    const u32 now = sys_tick();
    accept(now);
    if (!admin.clients.empty())
        rewatch(admin.clients.back());
    armIdle(now);
}

// The idle time-out: every connection quiet for long enough is closed.
void onIdle(u32 now)
{
    for (std::size_t i = admin.clients.size(); i-- > 0;)
        if (sys_elapsed(now, admin.clients[i].lastActive) >= ADMIN_IDLE_TIMEOUT)
            drop(i);
    armIdle(now);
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
    admin.listenFd = fd;
    admin.socketPath = path;
    return true;
}

bool admin_canAttach() { return sys_localPollsWithUdp(); }

void admin_attach()
{
    world_assertOwner();
    admin.onLoop = true;
    admin.idleTimer = net_timerAdd(onIdle);
    net_watch(admin.listenFd, false, false, onListen);
    for (const Client& c : admin.clients)
        rewatch(c);
    armIdle(sys_tick());
}

bool admin_serveStep(int waitMs)
{
    std::vector<Client>& clients = admin.clients;
    std::vector<sys_pollItem> fds;
    fds.push_back({admin.listenFd, false, false, false});
    for (const Client& c : clients)
        fds.push_back({c.fd, !c.outbox.empty(), false, false, skipsRead(c)});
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
    if (!admin.socketPath.empty())
        sys_localRemove(admin.socketPath.c_str());
}

int admin_clientCountForTest() { return int(admin.clients.size()); }

std::size_t admin_unsentMostForTest()
{
    std::size_t most = 0;
    for (const Client& c : admin.clients)
        most = std::max(most, c.outbox.size() - c.sent);
    return most;
}

void admin_resetForTest()
{
    while (!admin.clients.empty())
        drop(admin.clients.size() - 1);
    if (admin.onLoop && admin.listenFd >= 0)
        net_unwatch(admin.listenFd);
    sys_localClose(admin.listenFd);
    admin_close();
    admin = admin_state{};
}
