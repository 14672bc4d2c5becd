// The login throttle: a fixed table of (account, address) entries, each with
// the times of its last ten failures. A pair hashes (with a random seed, so a
// guesser cannot aim at one set) to a set of a few ways; a set that is full
// gives up its entry with the oldest activity, so memory stays bounded.
#include "net/throttle.h"

#include <array>

#include "accounts/user.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "server/metrics.h"

namespace {

struct entry {
    bool used;
    bool locked;
    u8 count;                                   // failures held in `times`
    u8 head;                                    // slot the next failure takes
    u32 uid;
    u32 ip;
    u32 last;                                   // latest failure or lockout start
    std::array<u32, THROTTLE_FAILURES> times;   // failure times, a ring
};

constexpr int ENTRIES = THROTTLE_SETS * THROTTLE_WAYS;
constexpr int SWEEP_SLICE = 64;

std::array<entry, ENTRIES> table;
u64 seed = 0;
int sweepAt = 0;

int setOf(u32 uid, u32 ip)
{
    u64 x = (u64(uid) << 32 | ip) ^ seed;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return int(x % THROTTLE_SETS);
}

entry* find(u32 uid, u32 ip)
{
    entry* set = &table[std::size_t(setOf(uid, ip)) * THROTTLE_WAYS];
    for (int w = 0; w < THROTTLE_WAYS; ++w)
        if (set[w].used && set[w].uid == uid && set[w].ip == ip)
            return &set[w];
    return nullptr;
}

// A free way of the pair's set, or else the unlocked one whose last activity
// is oldest, or, with every way locked, the oldest lockout: failures spread
// over other accounts do not easily push a running lockout out.
entry* claim(u32 uid, u32 ip, u32 now)
{
    entry* set = &table[std::size_t(setOf(uid, ip)) * THROTTLE_WAYS];
    entry* pick = &set[0];
    for (int w = 0; w < THROTTLE_WAYS; ++w) {
        if (!set[w].used) {
            pick = &set[w];
            break;
        }
        if (set[w].locked != pick->locked) {
            if (pick->locked)
                pick = &set[w];
            continue;
        }
        if (sys_elapsed(now, set[w].last) > sys_elapsed(now, pick->last))
            pick = &set[w];
    }
    *pick = entry{};
    pick->used = true;
    pick->uid = uid;
    pick->ip = ip;
    return pick;
}

// An entry has run out once its lockout is over, or, unlocked, once its
// newest failure has left the window.
bool expired(const entry& e, u32 now)
{
    if (e.locked)
        return sys_elapsed(now, e.last) >= THROTTLE_LOCKOUT;
    return sys_elapsed(now, e.last) >= THROTTLE_WINDOW;
}

// The name as text for one line: up to its first zero, anything but
// printable ASCII shown as '?'.
void printLockout(const user* u, u32 ip)
{
    char name[17];
    int n = 0;
    for (; n < 16 && u->name[n]; ++n)
        name[n] = (u->name[n] < 0x20 || u->name[n] >= 0x7F) ? '?' : char(u->name[n]);
    name[n] = 0;
    sys_print("Login:Warning - Too many failed logins for %s from %u.%u.%u.%u, refused for %u s\n", name,
              ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24, THROTTLE_LOCKOUT / 1000);
}

}  // namespace

bool throttle_isLocked(u32 uid, u32 ip, u32 now)
{
    entry* e = find(uid, ip);
    if (!e)
        return false;
    if (expired(*e, now)) {
        e->used = false;
        return false;
    }
    return e->locked;
}

void throttle_fail(const user* u, u32 ip, u32 now)
{
    entry* e = find(u->uid, ip);
    if (e && expired(*e, now))
        e->used = false;
    if (!e || !e->used)
        e = claim(u->uid, ip, now);
    if (e->locked)
        return;
    e->times[e->head] = now;
    e->head = u8((e->head + 1) % THROTTLE_FAILURES);
    if (e->count < THROTTLE_FAILURES)
        ++e->count;
    e->last = now;
    // With the ring full, the oldest of the last ten failures is the next slot.
    if (e->count == THROTTLE_FAILURES && sys_elapsed(now, e->times[e->head]) < THROTTLE_WINDOW) {
        e->locked = true;
        e->count = 0;
        metrics_bump(metrics.lockouts);
        printLockout(u, ip);
    }
}

void throttle_succeed(u32 uid, u32 ip)
{
    if (entry* e = find(uid, ip))
        e->used = false;
}

void throttle_sweep(u32 now)
{
    for (int i = 0; i < SWEEP_SLICE; ++i) {
        entry& e = table[std::size_t(sweepAt)];
        if (e.used && expired(e, now))
            e.used = false;
        sweepAt = (sweepAt + 1) % ENTRIES;
    }
}

void throttle_reset()
{
    table.fill(entry{});
    sweepAt = 0;
    if (!sys_random(&seed, sizeof seed))
        seed = 0x9E3779B97F4A7C15ull;
}

int throttle_entriesForTest()
{
    int n = 0;
    for (const entry& e : table)
        n += e.used;
    return n;
}
