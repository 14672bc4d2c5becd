// The world tick's pass: the timer step of every item, the online list
// compacted on the way (users gone offline or timed out dropped), and the tick
// packets of every user who takes the pass, read from the world and handed to
// the pass sender. The network thread, the world's owner, runs it.
#include "net/tick.h"

#include <algorithm>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "core/events.h"
#include "core/metrics.h"
#include "net/packet.h"
#include "net/pass.h"
#include "net/sender.h"
#include "net/session.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"

tick_state tick;

namespace {
constexpr std::size_t TIMEOUT_LINES = 3;  // a pass's time-outs with a line each

// Keeps the datagram built in net_packet for `to` in the pass.
void keep(net_pass& pass, const sys_addr& to)
{
    if (!net_passAdd(pass, net_packet, net_packetOffset, to))
        net_send(server, net_packet, net_packetOffset, to);  // never for these sizes
}

void sendItemList(net_pass& pass, const user* u, const frequency* f, u32 now)
{
    game_packetHeader(0, now, u->uid, TYPE_LISTITEM);
    u8* p = game_packetListItem();
    for (int i = 0; i < FREQ_ITEMS; ++i)
        le32_write(p + 4 * i, f->items[i].active ? u32(f->items[i].id) : 0xFFFFFFFFu);
    keep(pass, u->addr);
}

// Oldest slot first: the list starts one past the slot the next message takes.
void sendChatList(net_pass& pass, const user* u, const frequency* f, u32 now)
{
    game_packetHeader(0, now, u->uid, TYPE_LISTCHAT);
    u8* p = game_packetListChat();
    for (int i = 0; i < FREQ_CHATS; ++i)
        le32_write(p + 4 * i, u32(f->chatCid[(f->chatIndex + 1 + i) % FREQ_CHATS]));
    keep(pass, u->addr);
}

void sendPersonaList(net_pass& pass, const user* u, const frequency* f, u32 now)
{
    game_packetHeader(0, now, u->uid, TYPE_LISTPERSONA);
    game_packetMap(u->map);
    u8* p = game_packetListPersona();
    for (int i = 0; i < FREQ_USERS; ++i, p += NET_PERSONA_ENTRY) {
        const user* o = f->users[i];
        le32_write(p, o ? o->uid : 0xFFFFFFFFu);
        le32_write(p + 4, o ? f32_bits(o->x) : 0);
        le32_write(p + 8, o ? f32_bits(o->y) : 0);
        le32_write(p + 12, o ? (u32(o->state) << 16) | o->seq : 0);
        le32_write(p + 16, o ? u32(o->exp) : 0);
    }
    keep(pass, u->addr);
}

// The tick packets of one user: item list, chat list (not on every
// sixteenth pass) and persona list. They are the same for every member of a
// frequency but for the uid in their header, so the first member's are
// built and the others' copied from them.
void sendTickPackets(net_pass& pass, const user* u, frequency* f, u32 now, u32 mark)
{
    int count = (tick.passCount & 15) ? 3 : 2;
    if (f->passMark == mark && u->map == f->map) {
        net_passRepeat(pass, f->passFirst, count, NET_UID_AT, u->uid, u->addr);
        return;
    }
    std::size_t first = pass.count;
    sendItemList(pass, u, f, now);
    if (count == 3)
        sendChatList(pass, u, f, now);
    sendPersonaList(pass, u, f, now);
    bool kept = pass.count == first + std::size_t(count);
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

void tick_pass(u32 now)
{
    world_assertOwner();
    tick.passCount = i32(u32(tick.passCount) + 1);  // wraps instead of overflowing
    tick.lastPass = now;
    // The pass before has left by now (it had a tick's time to), and the
    // loop's timer before this one reported what its sends met.
    net_passWait();
    endRefusedSessions();
    tick.mapsVisited = 0;
    tick.itemDueIn = ITEM_NONE_DUE;
    for (u32 m : game_mapsInUse()) {
        ++tick.mapsVisited;
        if (symMap* map = game_mapAt(m))
            for (frequency* f = map->frequencyHead; f; f = f->next)
                tick.itemDueIn = std::min(tick.itemDueIn, item_advanceTime(f));
    }

    // The online users in list order. The list is compacted on the way:
    // users who went offline since the last pass, and users who time out
    // now, are dropped from it. Should a send throw (out of memory), the
    // users not reached yet stay listed.
    net_pass& pass = net_passBegin(server);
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
        sendTickPackets(pass, u, f, now, mark);
    }
    net_passSend(pass);
    metrics.heldSessions.store(held, std::memory_order_relaxed);
    server_announce[0] = 0;
}
