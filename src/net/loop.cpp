// The network loop: a pass of the world tick when one is due, then at most one
// datagram, checked, parsed and handed to the handler of its type. The loop
// holds `cs` for each datagram and each pass, so console commands and saves
// never interleave with network work.
#include "net/loop.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "store/database.h"
#include "accounts/digest.h"
#include "store/journal.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/output.h"
#include "net/packet.h"
#include "net/sender.h"
#include "net/session.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "world/move.h"

u32 tick_lastPass;
i32 tick_passCount;
u32 tick_lastCost;
u32 tick_mapsVisited;
std::atomic<bool> net_stopRequested{false};

namespace {
constexpr u32 TICK_PERIOD = 100;       // a pass is due once this many ms have gone by
constexpr u32 IDLE_PERIOD = 1000;      // the same while nobody is online
constexpr u32 IDLE_TIMEOUT = 10000;    // ms without a checked request before logout
constexpr std::size_t TIMEOUT_LINES = 3;  // a pass's time-outs with a line each

void reply(const net_request& rq, u32 uid, u32 type)
{
    metrics_reply(type);
    game_packetHeader(rq.tag, rq.stamp, uid, type);
    net_send(server, net_packet, net_packetOffset, net_replyAddr);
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

void sendItemList(const user* u, const frequency* f, u32 now)
{
    game_packetHeader(0, now, u->uid, TYPE_LISTITEM);
    u8* p = game_packetListItem();
    for (int i = 0; i < FREQ_ITEMS; ++i)
        le32_write(p + 4 * i, f->items[i].active ? u32(f->items[i].id) : 0xFFFFFFFFu);
    net_send(server, net_packet, net_packetOffset, u->addr);
}

// Oldest slot first: the list starts one past the slot the next message takes.
void sendChatList(const user* u, const frequency* f, u32 now)
{
    game_packetHeader(0, now, u->uid, TYPE_LISTCHAT);
    u8* p = game_packetListChat();
    for (int i = 0; i < FREQ_CHATS; ++i)
        le32_write(p + 4 * i, u32(f->chatCid[(f->chatIndex + 1 + i) % FREQ_CHATS]));
    net_send(server, net_packet, net_packetOffset, u->addr);
}

void sendPersonaList(const user* u, const frequency* f, u32 now)
{
    game_packetHeader(0, now, u->uid, TYPE_LISTPERSONA);
    game_packetMap(u->map);
    u8* p = game_packetListPersona();
    for (int i = 0; i < FREQ_USERS; ++i, p += 20) {
        const user* o = f->users[i];
        le32_write(p, o ? o->uid : 0xFFFFFFFFu);
        le32_write(p + 4, o ? f32_bits(o->x) : 0);
        le32_write(p + 8, o ? f32_bits(o->y) : 0);
        le32_write(p + 12, o ? (u32(o->state) << 16) | o->seq : 0);
        le32_write(p + 16, o ? u32(o->exp) : 0);
    }
    net_send(server, net_packet, net_packetOffset, u->addr);
}
// The tick packets of one user: item list, chat list (not on every
// sixteenth pass) and persona list. They are the same for every member of a
// frequency but for the uid in their header, so the first member's are
// built and the others' copied from them.
void sendTickPackets(const user* u, frequency* f, u32 now, u32 mark)
{
    int count = (tick_passCount & 15) ? 3 : 2;
    if (f->passMark == mark && u->map == f->map) {
        net_passRepeat(f->passFirst, count, NET_UID_AT, u->uid, u->addr);
        return;
    }
    std::size_t first = net_passSize();
    sendItemList(u, f, now);
    if (count == 3)
        sendChatList(u, f, now);
    sendPersonaList(u, f, now);
    bool kept = first != NET_PASS_NOT_KEPT && net_passSize() == first + std::size_t(count);
    f->passMark = kept && u->map == f->map ? mark : 0;
    f->passFirst = u32(first);
}

// Ends the sessions of users whose address a send found can never be
// reached: every later send toward it would fail too.
void endRefusedSessions()
{
    static std::vector<sys_addr> refused;
    net_takeRefused(refused);
    if (refused.empty())
        return;
    for (user* u : user_onlineList())
        if ((u->flags & USER_ONLINE) && std::find(refused.begin(), refused.end(), u->addr) != refused.end()) {
            event_note("logged out %s: its address cannot be sent to", event_userText(u).c_str());
            user_leave(u);
        }
    refused.clear();
}
}  // namespace

void net_loopStart(u32 now)
{
    tick_lastPass = now;
    tick_passCount = 0;
    tick_lastCost = 0;
    throttle_reset();
    session_reset();
    net_sendReportReset();
}

bool net_tickIfDue(u32 now)
{
    // A pass that is due waits while the one before is still leaving, so
    // the network thread goes on serving requests meanwhile.
    if (sys_elapsed(now, tick_lastPass) < TICK_PERIOD || net_passBusy())
        return false;
    tick_pass(now);
    return true;
}

void tick_pass(u32 now)
{
    cs_assertHeld();
    tick_passCount = i32(u32(tick_passCount) + 1);  // wraps instead of overflowing
    tick_lastPass = now;
    // The pass before has left by now (it had a tick's time to); what its
    // sends and the replies since met is reported first.
    net_passWait();
    net_sendReport(now);
    endRefusedSessions();
    tick_mapsVisited = 0;
    for (u32 m : game_mapsInUse()) {
        ++tick_mapsVisited;
        if (symMap* map = game_mapAt(m))
            for (frequency* f = map->frequencyHead; f; f = f->next)
                item_advanceTime(f);
    }

    // The online users in list order. The list is compacted on the way:
    // users who went offline since the last pass, and users who time out
    // now, are dropped from it. Should a send throw (out of memory), the
    // users not reached yet stay listed.
    net_passBegin();
    static u32 passMark = 0;
    u32 mark = ++passMark ? passMark : ++passMark;  // 0 marks no frequency
    struct compaction {
        std::vector<user*>& list;
        std::size_t kept = 0, next = 0;
        ~compaction()
        {
            std::move(list.begin() + std::ptrdiff_t(next), list.end(), list.begin() + std::ptrdiff_t(kept));
            list.resize(kept + (list.size() - next));
        }
    } online{user_onlineList()};
    // A pass's time-outs: a few get a line each, more fold into one line
    // with the count and the first names (50 bots that stop at once).
    struct timeOuts {
        std::size_t count = 0;
        std::string first[TIMEOUT_LINES];
        ~timeOuts()
        {
            try {
                if (count <= TIMEOUT_LINES) {
                    for (std::size_t i = 0; i < count; ++i)
                        event_note("time-out %s: nothing heard for %u s, logged out", first[i].c_str(),
                                   unsigned(IDLE_TIMEOUT / 1000));
                    return;
                }
                std::string names;
                for (const std::string& n : first)
                    names += (names.empty() ? "" : ", ") + n;
                event_note("time-out of %zu users: nothing heard for %u s, logged out: %s and %zu more", count,
                           unsigned(IDLE_TIMEOUT / 1000), names.c_str(), count - TIMEOUT_LINES);
            } catch (...) {  // out of memory: the lines are lost, the pass is not
            }
        }
    } timedOut;
    u64 held = 0;
    while (online.next < online.list.size()) {
        user* u = online.list[online.next++];
        if (!(u->flags & USER_ONLINE)) {  // kicked or banned since
            session_end(u);
            u->listed = 0;
            continue;
        }
        if (sys_elapsed(now, u->lastTime) > IDLE_TIMEOUT) {
            if (u->frequency)
                u->frequency->passMark = 0;  // its packets change for those after
            if (event_enabled() && timedOut.count < TIMEOUT_LINES)
                timedOut.first[timedOut.count] = event_userText(u);
            ++timedOut.count;
            user_leave(u);
            session_end(u);
            u->listed = 0;
            continue;
        }
        online.list[online.kept++] = u;
        frequency* f = u->frequency;
        if (!f)
            continue;
        if (session_isHeld(u))
            ++held;
        if (!session_takesPass(u))
            continue;
        sendTickPackets(u, f, now, mark);
    }
    net_passEnd();
    metrics.heldSessions.store(held, std::memory_order_relaxed);
    server_announce[0] = 0;
    throttle_sweep(now);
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
    net_send(server, net_packet, net_packetOffset, net_replyAddr);
}

void net_handleDatagram(const u8* data, int len, const sys_addr& from)
{
    cs_assertHeld();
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
            item_drop(sender, rq);
        break;
    case TYPE_MOVE:
        if (net_sessionCheck(sender, rq))
            move_handle(sender, rq);
        break;
    case TYPE_CHAT:
        if (net_sessionCheck(sender, rq))
            chat_post(sender, rq);
        break;
    case TYPE_USERINFO:
        if (net_sessionCheck(sender, rq))
            move_userInfo(sender, rq);
        break;
    case TYPE_CHATREQUEST:
        if (net_sessionCheck(sender, rq))
            chat_request(sender, rq);
        break;
    case TYPE_ITEMREQUEST:
        if (net_sessionCheck(sender, rq))
            item_request(sender, rq);
        break;
    default: metrics_drop(DROP_UNKNOWN_TYPE); break;
    }
}

// Waits on the socket until the next pass is due, so a datagram is served
// the moment it arrives and an idle server sleeps.
void net_listen()
{
    static u8 buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    // Requests are answered by this thread while the sender threads send a
    // pass on the other cores; woken by a request, it should not wait out
    // a sender's time slice (this kept a reply waiting up to 3-6 ms).
    sys_threadPreferPromptWakeup();
    sys_threadName("net");
    net_loopStart(sys_tick());
    // With nobody online after a pass, and no datagram since, the next pass
    // has nobody to send to, so the loop sleeps until a datagram comes,
    // running a pass once a second for what passes keep up besides (the
    // autosave, the login throttle's sweep); the first datagram after such a
    // sleep finds a pass due.
    bool nobodyOnline = false;
    while (!net_stopRequested.load()) {
        try {
            sys_lockGuard lock(cs);
            // Read only once the lock is held: a console command may have
            // kept it for a long time.
            u32 now = sys_tick();
            u64 start = sys_micros();
            if (net_tickIfDue(now)) {
                tick_lastCost = u32(sys_micros() - start);
                metrics_passDone(tick_lastCost);
                nobodyOnline = user_onlineList().empty();  // merged by the pass: cheap
            }
        } catch (const std::exception& e) {
            // Out of memory (or threads) in the middle of a pass: what was
            // built leaves, and the server goes on with the next turn.
            net_passEnd();
            sys_print("Server:Error - World tick pass cut short: %s\n", e.what());
        }
        u32 since = sys_elapsed(sys_tick(), tick_lastPass);
        u32 period = nobodyOnline ? IDLE_PERIOD : TICK_PERIOD;
        int wait = since < period ? int(period - since) : net_passBusy() ? net_passLeavingWaitMs() : 0;
        sys_addr from{};
        int n = net_recv(server, buffer, NET_MAX_DATAGRAM, from, wait);
        if (n < NET_HEADER_SIZE) {
            if (n > 0)
                metrics_drop(DROP_TOO_SHORT);
            continue;
        }
        nobodyOnline = false;  // it may be a login
        try {
            sys_lockGuard lock(cs);
            net_handleDatagram(buffer, n, from);
        } catch (const std::exception& e) {
            sys_print("Server:Error - Datagram dropped: %s\n", e.what());
        }
    }
    net_flush();
}
