// The network loop: its timers when due (a pass of the world tick,
// net/tick.cpp, with the send report before it and the throttle's sweep
// after it), its file events (the admin socket's), then at most one
// datagram, checked, parsed and handed to the handler of its type. Registration and login are decided here; for the other requests the
// world decides and the handlers here encode the reply. The loop's thread
// owns the world (core/owner.h): console commands, snapshots and saves are
// jobs it runs between datagrams, so they never interleave with network work.
#include "net/loop.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "store/store.h"
#include "accounts/digest.h"
#include "store/pg.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "core/timer.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/output.h"
#include "net/deferred.h"
#include "net/packet.h"
#include "net/sender.h"
#include "net/session.h"
#include "net/tick.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/wake.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/move.h"

std::atomic<bool> net_stopRequested{false};

namespace {

// A job posted for the world wakes the loop's wait.
void wakeLoop() { sys_wakeSignal(net_wakeFd); }

// While datagrams or jobs keep the loop from waiting, it looks at its file
// events after this many ms or turns (a wait looks at them every time).
constexpr u32 FILE_POLL_MS = 5;
constexpr int FILE_POLL_TURNS = 256;

// A local socket the loop waits on beside the UDP socket and the wake handle.
struct fileEvent {
    int fd;
    bool skipRead;
    bool wantWrite;
    net_fileFn fn;
};

// The loop's own state, one record (net_loopStart resets it whole).
struct loop_state {
    // The timers, in the order they run when due together: the send report
    // of the pass before, the pass, the slice of the login throttle's sweep
    // that follows a pass; then those other areas add (net_timerAdd).
    timer_table timers;
    int reportTimer = -1;
    int passTimer = -1;
    int sweepTimer = -1;
    std::vector<fileEvent> files;      // watched local sockets
    std::vector<sys_pollItem> polled;  // their items for one wait
    u32 filesPolledAt = 0;             // tick of the last look at them
    int turnsUnpolled = 0;             // turns since, while none waited
};
loop_state loop;

// True when a pass is due at `now` and the one before has left.
bool passDueNow(u32 now) { return sys_elapsed(now, tick.lastPass) >= TICK_PERIOD && !net_passBusy(); }

// Before a pass, what the sends of the pass before and the replies since
// met; so the report keeps the pace of the passes.
void runReport(u32 now)
{
    if (!passDueNow(now))
        return;
    net_passWait();
    net_sendReport(now);
}

void runPass(u32 now)
{
    try {
        u64 start = sys_micros();
        if (net_tickIfDue(now)) {
            tick.lastCost = u32(sys_micros() - start);
            metrics_passDone(tick.lastCost);
            timer_set(loop.timers, loop.sweepTimer, now, 0);  // due in this same round
        }
    } catch (const std::exception& e) {
        // Out of memory (or threads) in the middle of a pass: what was
        // built leaves, and the server goes on with the next turn.
        net_passEnd();
        sys_print("Server:Error - World tick pass cut short: %s\n", e.what());
    }
}

void runSweep(u32 now) { throttle_sweep(now); }

// The pass, and the report before it, are armed for when net_passDueIn says
// the next pass is due, again after every wake, since a datagram (perhaps a
// login) or a pass changes that.
void armPass(u32 now)
{
    const u32 due = u32(net_passDueIn(now));
    timer_set(loop.timers, loop.reportTimer, now, due);
    timer_set(loop.timers, loop.passTimer, now, due);
}

// The watched sockets as items of one wait, every flag cleared.
net_watchList watchList()
{
    loop.polled.resize(loop.files.size());
    for (std::size_t i = 0; i < loop.files.size(); ++i)
        loop.polled[i] = {loop.files[i].fd, loop.files[i].wantWrite, false, false, loop.files[i].skipRead};
    return {loop.polled.data(), loop.polled.size(), false};
}

// Runs the function of every watched socket the wait found ready. A function
// may watch or unwatch sockets: each is looked up again before it runs.
void runFileEvents(net_watchList& w, u32 now)
{
    if (w.count == 0)
        return;
    if (!w.polled && (sys_elapsed(now, loop.filesPolledAt) >= FILE_POLL_MS || ++loop.turnsUnpolled >= FILE_POLL_TURNS)) {
        sys_localPoll(w.items, w.count, 0);
        w.polled = true;
    }
    if (!w.polled)
        return;
    loop.filesPolledAt = now;
    loop.turnsUnpolled = 0;
    // The items stay as they are while the functions run: only the next
    // turn's watchList makes them again from the watched sockets.
    for (std::size_t i = 0; i < w.count; ++i) {
        const sys_pollItem r = w.items[i];
        if (!r.readable && !r.writable)
            continue;
        auto f = std::find_if(loop.files.begin(), loop.files.end(), [&](const fileEvent& e) { return e.fd == r.fd; });
        if (f != loop.files.end())
            f->fn(r.fd, r.readable, r.writable);
    }
}

// The reply built in net_packet goes back to where the request came from.
void sendReply() { net_send(server, net_packet, net_packetOffset, net_replyAddr); }

void reply(const net_request& rq, u32 uid, u32 type)
{
    metrics_reply(type);
    game_packetHeader(rq.tag, rq.stamp, uid, type);
    sendReply();
}

std::size_t textLength(const u8* field, std::size_t size)
{
    std::size_t n = 0;
    while (n < size && field[n])
        ++n;
    return n;
}

// Token = passHash XOR two fresh random words (`r`, from the kernel's CSPRNG).
void makeSessionToken(user* u, const u8 r[8])
{
    for (int i = 0; i < 8; ++i)
        u->sessionHash[i] = u8(u->passHash[i] ^ r[i]);
}

}  // namespace

void net_loopStart(u32 now)
{
    loop = loop_state{};
    loop.reportTimer = timer_add(loop.timers, runReport);
    loop.passTimer = timer_add(loop.timers, runPass);
    loop.sweepTimer = timer_add(loop.timers, runSweep);
    loop.filesPolledAt = now;
    tick = tick_state{};
    tick.lastPass = now;
    throttle_reset();
    session_reset();
    net_sendReportReset();
}

int net_passDueIn(u32 now)
{
    // While nobody is online passes come at the idle pace, or sooner when an
    // item is due to change phase: the idle pace never stretches a phase.
    u32 period = TICK_PERIOD;
    if (tick.nobodyOnline)
        period = std::max(TICK_PERIOD, std::min(IDLE_PERIOD, tick.itemDueIn));
    const u32 since = sys_elapsed(now, tick.lastPass);
    if (since < period)
        return int(period - since);
    return net_passBusy() ? net_passLeavingWaitMs() : 0;
}

int net_loopTurn(u32 now)
{
    armPass(now);
    return timer_runDue(loop.timers, now);
}

int net_timerAdd(void (*fire)(u32 now)) { return timer_add(loop.timers, fire); }

void net_timerSet(int id, u32 now, u32 delay) { timer_set(loop.timers, id, now, delay); }

void net_timerCancel(int id) { timer_cancel(loop.timers, id); }

void net_watch(int fd, bool skipRead, bool wantWrite, net_fileFn fn)
{
    world_assertOwner();
    for (fileEvent& e : loop.files)
        if (e.fd == fd) {
            e = {fd, skipRead, wantWrite, fn};
            return;
        }
    loop.files.push_back({fd, skipRead, wantWrite, fn});
}

void net_unwatch(int fd)
{
    world_assertOwner();
    std::erase_if(loop.files, [fd](const fileEvent& e) { return e.fd == fd; });
}

bool net_tickIfDue(u32 now)
{
    // A pass that is due waits while the one before is still leaving, so
    // the network thread goes on serving requests meanwhile.
    if (!passDueNow(now))
        return false;
    tick_pass(now);
    tick.nobodyOnline = user_onlineList().empty();  // merged by the pass: cheap
    return true;
}

bool net_sessionCheck(user* u, const net_request& rq)
{
    if (!u || !rq.hasHash || std::memcmp(rq.hash, u->sessionHash, 8) != 0 || !(u->flags & USER_ONLINE)) {
        metrics_drop(DROP_SESSION);
        return false;
    }
    u->lastTime = sys_tick();
    session_confirm(u, sys_addrIp(net_replyAddr));
    return true;
}

void net_register(const net_request& rq, const sys_addr& from)
{
    if (!rq.hasName || textLength(rq.name, 16) < 3)
        return reply(rq, NET_NO_USER, TYPE_NAMESHORT);
    if (!rq.hasPassword || textLength(rq.password, 16) < 3)
        return reply(rq, NET_NO_USER, TYPE_PASSWORDSHORT);
    u32 ip = sys_addrIp(from);
    if (user* old = user_findByName(rq.name)) {
        bool repeated = old->regStamp == rq.stamp && old->ip == ip;
        return reply(rq, NET_NO_USER, repeated ? TYPE_REGISTERED : TYPE_NAMETAKEN);
    }
    // Beyond the limit of new accounts from that address or its /24 a
    // registration gets no answer, as one that was lost on the way.
    if (!throttle_mayRegister(ip, sys_tick()))
        return;
    if (pg_enabled())  // the database decides, and the reply waits for it
        return net_deferRegister(rq, from);
    u32 uid;
    user* u = user_add(&uid);
    if (!u) {
        sys_print("Registry:Error - Out of memory, registration refused\n");
        return;
    }
    std::memcpy(u->name, rq.name, 16);
    util_digest(u->passHash, rq.password);
    u->flags = 0;
    u->ip = ip;
    u->lastTime = u->createTime = sys_tick();
    u->regStamp = rq.stamp;
    u->fashion = rq.fashion;
    u->map = 0;
    u->x = u->y = 3.0f;
    user_indexName(u);
    journal_mark(u);
    if (event_enabled())  // the texts are built only for a line that is written
        event_note("register %s from %s", event_userText(u).c_str(), event_addrText(ip, sys_addrPort(from)).c_str());
    reply(rq, NET_NO_USER, TYPE_REGISTERED);
}

void net_login(const net_request& rq, const sys_addr& from)
{
    if (rq.version != server_version)
        return reply(rq, NET_NO_USER, TYPE_WRONGVERSION);
    user* u = rq.hasName ? user_findByName(rq.name) : nullptr;
    if (!u && rq.hasName && pg_enabled())  // perhaps registered on another server
        return net_deferLookup(rq, from);
    if (!u)
        return reply(rq, NET_NO_USER, TYPE_NOSUCHUSER);
    u32 ip = sys_addrIp(from);
    u32 now = sys_tick();
    if (throttle_isLocked(u, ip, now))
        return reply(rq, NET_NO_USER, TYPE_WRONGPASSWORD);
    u8 digest[8];
    if (rq.hasPassword)
        util_digest(digest, rq.password);
    if (!rq.hasPassword || std::memcmp(digest, u->passHash, 8) != 0) {
        throttle_fail(u, ip, now);
        return reply(rq, NET_NO_USER, TYPE_WRONGPASSWORD);
    }
    throttle_succeed(u->uid, ip);
    if (u->flags & USER_BANNED)
        return reply(rq, NET_NO_USER, TYPE_BANNED);
    if (pg_enabled() && !pg_holdsLease(u->uid))  // the account's lease first
        return net_deferLogin(u, rq, from);
    net_loginAccept(u, rq, from);
}

void net_loginAccept(user* u, const net_request& rq, const sys_addr& from)
{
    const u32 ip = sys_addrIp(from), now = sys_tick();
    u8 r[8];
    if (!sys_random(r, sizeof r)) {
        sys_print("Login:Error - No random bytes for a session token, login of %u dropped\n", u->uid);
        return;
    }
    user_setOnline(u);
    u->ip = ip;
    u->lastTime = now;
    u->state = 0;
    u->chatStamp = u->itemStamp = u->hitTime = 0;
    u->addr = from;
    map_addUser(u->map, u);
    makeSessionToken(u, r);
    session_start(u, ip);
    journal_mark(u);
    if (event_enabled())
        event_note("login %s from %s on map %u", event_userText(u).c_str(),
                   event_addrText(ip, sys_addrPort(from)).c_str(), u->map);

    metrics_reply(TYPE_LOGINOK);
    game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_LOGINOK);
    game_packetHash(u->sessionHash);
    game_packetFashion(u->fashion);
    game_packetMap(u->map);
    game_packetPosition(u->x, u->y);
    sendReply();
}

// Every post is acknowledged, stored or not.
void net_chat(user* u, const net_request& rq)
{
    chat_post(u, rq.map, rq.stamp, rq.hasText ? rq.text : nullptr);
    game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_CHATACK);
    sendReply();
}

void net_chatRequest(user* u, const net_request& rq)
{
    chat_message m;
    if (!chat_find(u, rq.cid, m))
        return;
    game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_CHATMESSAGE);
    game_packetUID(m.uid);
    game_packetText(m.text);
    game_packetCID(m.cid);
    sendReply();
}

void net_drop(user* u, const net_request& rq) { item_drop(u, rq.map, rq.stamp, rq.x, rq.y, rq.item); }

void net_itemRequest(user* u, const net_request& rq)
{
    const item* it = item_find(u, rq.item);
    if (!it)
        return;
    game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_ITEM);
    game_packetMap(u->map);
    game_packetPosition(it->x, it->y);
    game_packetItem(u32(it->id));
    game_packetCID(u32(it->phase));
    sendReply();
}

void net_move(user* u, const net_request& rq) { move_handle(u, rq.map, rq.x, rq.y, rq.seq); }

void net_userInfo(user* u, const net_request& rq)
{
    const user* o = move_userInfo(rq.uidField);
    if (!o)
        return;
    game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_USERINFOREPLY);
    game_packetUID(o->uid);
    game_packetName(o->name);
    game_packetFashion(o->fashion);
    sendReply();
}

void net_handleDatagram(const u8* data, int len, const sys_addr& from)
{
    world_assertOwner();
    if (len < NET_HEADER_SIZE)
        return metrics_drop(DROP_TOO_SHORT);
    if (sys_addrPort(from) == 0)  // a reply could never reach it
        return metrics_drop(DROP_SOURCE_PORT);
    net_request rq;
    if (!net_parse(data, len, rq))
        return metrics_drop(len > NET_MAX_DATAGRAM ? DROP_TOO_LONG : DROP_BAD_LENGTH);
    net_replyAddr = from;
    user* sender = rq.uid == NET_NO_USER ? nullptr : user_find(rq.uid);
    switch (rq.type) {
    case TYPE_REGISTER: net_register(rq, from); break;
    case TYPE_LOGIN: net_login(rq, from); break;
    case TYPE_DROP:
        if (net_sessionCheck(sender, rq))
            net_drop(sender, rq);
        break;
    case TYPE_MOVE:
        if (net_sessionCheck(sender, rq))
            net_move(sender, rq);
        break;
    case TYPE_CHAT:
        if (net_sessionCheck(sender, rq))
            net_chat(sender, rq);
        break;
    case TYPE_USERINFO:
        if (net_sessionCheck(sender, rq))
            net_userInfo(sender, rq);
        break;
    case TYPE_CHATREQUEST:
        if (net_sessionCheck(sender, rq))
            net_chatRequest(sender, rq);
        break;
    case TYPE_ITEMREQUEST:
        if (net_sessionCheck(sender, rq))
            net_itemRequest(sender, rq);
        break;
    default: metrics_drop(DROP_UNKNOWN_TYPE); break;
    }
}

namespace {
u8 received[1024];  // the datagram being handled
}  // namespace

void net_turn(int capMs)
{
    world_runPosted();
    net_loopTurn(sys_tick());
    u32 now = sys_tick();
    armPass(now);
    // The wait ends at the nearest timer, or at once for a posted job.
    int wait = world_hasPosted() ? 0 : timer_nextIn(loop.timers, now);
    if (capMs >= 0 && (wait < 0 || wait > capMs))
        wait = capMs;
    sys_addr from{};
    net_watchList watch = watchList();
    int n = net_recv(server, received, NET_MAX_DATAGRAM, from, wait, watch.count ? &watch : nullptr);
    runFileEvents(watch, watch.polled ? sys_tick() : now);
    if (pg_enabled())  // the database's answers: deferred replies
        net_deferredDrain();
    if (n < NET_HEADER_SIZE) {
        if (n > 0)
            metrics_drop(DROP_TOO_SHORT);
        return;
    }
    tick.nobodyOnline = false;  // it may be a login
    try {
        net_handleDatagram(received, n, from);
    } catch (const std::exception& e) {
        sys_print("Server:Error - Datagram dropped: %s\n", e.what());
    }
}

// Waits on the socket until the next pass is due, so a datagram is served
// the moment it arrives and an idle server sleeps. The thread that runs it
// owns the world: jobs posted by the other threads run between datagrams.
void net_listen()
{
    std::memset(received, 0, sizeof received);
    // Requests are answered by this thread while the sender threads send a
    // pass on the other cores; woken by a request, it should not wait out
    // a sender's time slice (this kept a reply waiting up to 3-6 ms).
    sys_threadPreferPromptWakeup();
    sys_threadName("net");
    world_claim();
    world_setWake(wakeLoop);
    net_loopStart(sys_tick());
    // With nobody online after a pass, and no datagram since, the next pass
    // has nobody to send to, so the loop sleeps until a datagram comes,
    // running a pass once a second for what passes keep up besides (the
    // items' phases, which the next item's phase change brings forward; the
    // login throttle's sweep follows every pass); the first datagram after
    // such a sleep finds a pass due.
    while (!net_stopRequested.load())
        net_turn(-1);
    world_runPosted();
    world_setWake(nullptr);
    net_flush();
}
