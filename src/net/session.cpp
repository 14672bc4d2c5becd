// Unconfirmed sessions: a record per uid (its state and the address it logged
// in toward), the list of uids whose session is not confirmed, and per IPv4
// address the number of unconfirmed sessions that are sent tick packets. All
// three grow geometrically and are never shrunk, so a login allocates at most
// now and then, and the count per address never exceeds SESSION_UNCONFIRMED.
#include "net/session.h"

#include <vector>

#include "accounts/user.h"

namespace {

enum : u8 { CONFIRMED = 0, STREAMING = 1, HELD = 2 };

struct record {
    u32 ip;         // address the session's login came from
    u32 pendingAt;  // index in `pending` unless CONFIRMED
    u8 state;
};

std::vector<record> records;  // by uid
std::vector<u32> pending;     // uids whose session is STREAMING or HELD

// Open addressing with linear probing; a count of 0 marks a free slot.
struct counter {
    u32 ip;
    u32 count;
};
std::vector<counter> counts;
std::size_t countsUsed = 0;

std::size_t slotOf(u32 ip)
{
    u32 h = ip * 0x9E3779B1u;
    h ^= h >> 15;
    return std::size_t(h) & (counts.size() - 1);
}

counter* findCount(u32 ip)
{
    if (counts.empty())
        return nullptr;
    for (std::size_t i = slotOf(ip);; i = (i + 1) & (counts.size() - 1)) {
        if (counts[i].count == 0)
            return nullptr;
        if (counts[i].ip == ip)
            return &counts[i];
    }
}

void grow()
{
    std::vector<counter> old = std::move(counts);
    counts.assign(old.empty() ? 64 : old.size() * 2, counter{});
    for (const counter& c : old) {
        if (c.count == 0)
            continue;
        std::size_t i = slotOf(c.ip);
        while (counts[i].count != 0)
            i = (i + 1) & (counts.size() - 1);
        counts[i] = c;
    }
}

void addCount(u32 ip)
{
    if (counter* c = findCount(ip)) {
        ++c->count;
        return;
    }
    if ((countsUsed + 1) * 2 > counts.size())
        grow();
    std::size_t i = slotOf(ip);
    while (counts[i].count != 0)
        i = (i + 1) & (counts.size() - 1);
    counts[i] = {ip, 1};
    ++countsUsed;
}

// Removes one; a slot that empties is closed up by shifting back the entries
// of its probe run.
void dropCount(u32 ip)
{
    counter* c = findCount(ip);
    if (!c || --c->count > 0)
        return;
    --countsUsed;
    std::size_t mask = counts.size() - 1;
    std::size_t hole = std::size_t(c - counts.data());
    for (std::size_t i = (hole + 1) & mask; counts[i].count != 0; i = (i + 1) & mask) {
        std::size_t home = slotOf(counts[i].ip);
        // The entry at i may fill the hole when its home is not within (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            counts[hole] = counts[i];
            counts[i].count = 0;
            hole = i;
        }
    }
}

record* recordOf(const user* u) { return u->uid < records.size() ? &records[u->uid] : nullptr; }

void finish(record& r)
{
    if (r.state == CONFIRMED)
        return;
    if (r.state == STREAMING)
        dropCount(r.ip);
    u32 last = pending.back();
    pending[r.pendingAt] = last;
    records[last].pendingAt = r.pendingAt;
    pending.pop_back();
    r.state = CONFIRMED;
}

}  // namespace

void session_start(const user* u, u32 ip)
{
    if (u->uid >= records.size())
        records.resize(std::size_t(u->uid) + 1, record{});
    record& r = records[u->uid];
    finish(r);
    counter* c = findCount(ip);
    r.ip = ip;
    r.state = c && c->count >= SESSION_UNCONFIRMED ? HELD : STREAMING;
    if (r.state == STREAMING)
        addCount(ip);
    r.pendingAt = u32(pending.size());
    pending.push_back(u->uid);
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

bool session_isHeld(const user* u)
{
    const record* r = recordOf(u);
    return r && r->state == HELD;
}

int session_unconfirmed(u32 ip)
{
    const counter* c = findCount(ip);
    return c ? int(c->count) : 0;
}

void session_reset()
{
    records.clear();
    pending.clear();
    counts.clear();
    countsUsed = 0;
}
