// Unconfirmed sessions: a record per uid (its state and the address it logged
// in toward), the list of uids whose session is not confirmed, and the cost of
// those sessions per IPv4 address (full streams) and per /24 network (tenths
// of a stream). All of it grows geometrically and is never shrunk, so a login
// allocates at most now and then.
#include "net/session.h"

#include <vector>

#include "accounts/user.h"
#include "net/net_testing.h"

namespace {

enum : u8 {
    CONFIRMED = 0,
    STREAMING = 1,  // every pass, a full stream
    HELD = 2,       // the first pass, then one in SESSION_HELD_EVERY
    MUTED = 3,      // no room even for that: nothing until confirmed
};

constexpr u32 STREAM_COST = SESSION_HELD_EVERY;  // in tenths of a stream
constexpr u32 HELD_COST = 1;

struct record {
    u32 ip;         // address the session's login came from
    u32 pendingAt;  // index in `pending` unless CONFIRMED
    u8 state;
    u8 phase;       // a HELD session's place in its cycle of passes
};


// Counts by key, open addressing with linear probing; a count of 0 marks a
// free slot.
struct counter {
    u32 key;
    u32 count;
};
struct counterTable {
    std::vector<counter> slots;
    std::size_t used = 0;
};
// The sessions' state, one record (session_reset clears it whole).
struct session_state {
    std::vector<record> records;  // by uid
    std::vector<u32> pending;     // uids whose session is not confirmed
    counterTable perAddress;      // full streams per address
    counterTable perNet;          // cost per /24
    u32 allCost = 0;
};
session_state sessions;

u32 netOf(u32 ip) { return ip & 0x00FFFFFFu; }  // the first three bytes as they stand in memory

std::size_t slotOf(const counterTable& t, u32 key)
{
    u32 h = key * 0x9E3779B1u;
    h ^= h >> 15;
    return std::size_t(h) & (t.slots.size() - 1);
}

counter* findCount(counterTable& t, u32 key)
{
    if (t.slots.empty())
        return nullptr;
    for (std::size_t i = slotOf(t, key);; i = (i + 1) & (t.slots.size() - 1)) {
        if (t.slots[i].count == 0)
            return nullptr;
        if (t.slots[i].key == key)
            return &t.slots[i];
    }
}

u32 countOf(counterTable& t, u32 key)
{
    const counter* c = findCount(t, key);
    return c ? c->count : 0;
}

void place(counterTable& t, const counter& c)
{
    std::size_t i = slotOf(t, c.key);
    while (t.slots[i].count != 0)
        i = (i + 1) & (t.slots.size() - 1);
    t.slots[i] = c;
}

// Grows the table, if need be, so that one more key fits without growing.
void reserveOne(counterTable& t)
{
    if ((t.used + 1) * 2 <= t.slots.size())
        return;
    std::vector<counter> grown(t.slots.empty() ? 64 : t.slots.size() * 2, counter{});
    std::swap(grown, t.slots);
    for (const counter& c : grown)
        if (c.count != 0)
            place(t, c);
}

// Adds `n` to the count of `key`; the caller made room with reserveOne.
void addCount(counterTable& t, u32 key, u32 n)
{
    if (counter* c = findCount(t, key)) {
        c->count += n;
        return;
    }
    place(t, {key, n});
    ++t.used;
}

// Removes `n`; a slot that empties is closed up by shifting back the entries
// of its probe run.
void dropCount(counterTable& t, u32 key, u32 n)
{
    counter* c = findCount(t, key);
    if (!c)
        return;
    c->count = c->count > n ? c->count - n : 0;
    if (c->count > 0)
        return;
    --t.used;
    std::size_t mask = t.slots.size() - 1;
    std::size_t hole = std::size_t(c - t.slots.data());
    for (std::size_t i = (hole + 1) & mask; t.slots[i].count != 0; i = (i + 1) & mask) {
        std::size_t home = slotOf(t, t.slots[i].key);
        // The entry at i may fill the hole when its home is not within (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            t.slots[hole] = t.slots[i];
            t.slots[i].count = 0;
            hole = i;
        }
    }
}

u32 costOf(u8 state) { return state == STREAMING ? STREAM_COST : state == HELD ? HELD_COST : 0; }

// The state a new unconfirmed session toward `ip` gets: a full stream while
// every bound has room for one, else held while they have room for that.
u8 admit(u32 ip)
{
    u32 net = countOf(sessions.perNet, netOf(ip));
    auto fits = [net](u32 cost) {
        return net + cost <= u32(SESSION_NET_STREAMS) * STREAM_COST &&
               sessions.allCost + cost <= u32(SESSION_ALL_STREAMS) * STREAM_COST;
    };
    if (countOf(sessions.perAddress, ip) < u32(SESSION_UNCONFIRMED) && fits(STREAM_COST))
        return STREAMING;
    return fits(HELD_COST) ? HELD : MUTED;
}

void charge(const record& r)
{
    u32 cost = costOf(r.state);
    if (cost == 0)
        return;
    if (r.state == STREAMING)
        addCount(sessions.perAddress, r.ip, 1);
    addCount(sessions.perNet, netOf(r.ip), cost);
    sessions.allCost += cost;
}

record* recordOf(const user* u) { return u->uid < sessions.records.size() ? &sessions.records[u->uid] : nullptr; }

void finish(record& r)
{
    if (r.state == CONFIRMED)
        return;
    u32 cost = costOf(r.state);
    if (r.state == STREAMING)
        dropCount(sessions.perAddress, r.ip, 1);
    if (cost > 0)
        dropCount(sessions.perNet, netOf(r.ip), cost);
    sessions.allCost -= cost;
    u32 last = sessions.pending.back();
    sessions.pending[r.pendingAt] = last;
    sessions.records[last].pendingAt = r.pendingAt;
    sessions.pending.pop_back();
    r.state = CONFIRMED;
}

}  // namespace

void session_start(const user* u, u32 ip)
{
    if (u->uid >= sessions.records.size())
        sessions.records.resize(std::size_t(u->uid) + 1, record{});
    // Whatever may throw, before anything changes.
    if (sessions.pending.size() == sessions.pending.capacity())
        sessions.pending.reserve(sessions.pending.empty() ? 64 : sessions.pending.size() * 2);
    reserveOne(sessions.perAddress);
    reserveOne(sessions.perNet);
    record& r = sessions.records[u->uid];
    finish(r);
    r.ip = ip;
    r.state = admit(ip);
    r.phase = 0;
    charge(r);
    r.pendingAt = u32(sessions.pending.size());
    sessions.pending.push_back(u->uid);
}

void session_confirm(const user* u, u32 ip)
{
    record* r = recordOf(u);
    if (r && r->state != CONFIRMED && r->ip == ip)
        finish(*r);
}

void session_end(const user* u)
{
    if (record* r = recordOf(u))
        finish(*r);
}

bool session_takesPass(const user* u)
{
    record* r = recordOf(u);
    if (!r || r->state == CONFIRMED || r->state == STREAMING)
        return true;
    if (r->state == MUTED)
        return false;
    bool takes = r->phase == 0;
    r->phase = u8((r->phase + 1) % SESSION_HELD_EVERY);
    return takes;
}

bool session_isHeld(const user* u)
{
    const record* r = recordOf(u);
    return r && (r->state == HELD || r->state == MUTED);
}

int session_unconfirmed(u32 ip) { return int(countOf(sessions.perAddress, ip)); }

int session_netCost(u32 ip) { return int(countOf(sessions.perNet, netOf(ip))); }

int session_allCost() { return int(sessions.allCost); }

void session_reset()
{
    sessions = session_state{};
}
