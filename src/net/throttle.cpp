// The login throttle. Each (account, address) pair that failed within the
// last minute has an entry with the times of its last ten failures; entries
// are forgotten only once they have run out, never to make room, so no
// amount of other traffic resets a pair's count. At most THROTTLE_PAIRS
// entries exist: once they are all taken, an address without an entry of its
// own for an account shares that account's one spare entry with every other
// such address. A flood of failures from forged addresses can then lock an
// account out from the addresses it has not seen, but never lets a guesser
// past ten a minute. Both tables hash with a random seed, so a flood cannot
// aim at one bucket.
#include "net/throttle.h"

#include <array>
#include <new>
#include <unordered_map>
#include <vector>

#include "accounts/user.h"
#include "core/metrics.h"
#include "core/output.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace {

struct entry {
    bool locked = false;
    u8 count = 0;                                 // failures held in `times`
    u8 head = 0;                                  // slot the next failure takes
    u32 last = 0;                                 // latest failure or lockout start
    std::array<u32, THROTTLE_FAILURES> times{};   // failure times, a ring
};

constexpr std::size_t SWEEP_SLICE = 1024;  // buckets of each table per sweep

u64 seed = 0;

struct seededHash {
    std::size_t operator()(u64 key) const
    {
        u64 x = key ^ seed;
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        x ^= x >> 31;
        return std::size_t(x);
    }
};

std::unordered_map<u64, entry, seededHash> pairs;   // key: uid << 32 | ip
std::unordered_map<u64, entry, seededHash> shared;  // key: uid, once `pairs` is full
std::size_t sweepPairs = 0, sweepShared = 0;

u64 pairKey(u32 uid, u32 ip) { return u64(uid) << 32 | ip; }

// An entry has run out once its lockout is over, or, unlocked, once its
// newest failure has left the window.
bool expired(const entry& e, u32 now)
{
    return sys_elapsed(now, e.last) >= (e.locked ? THROTTLE_LOCKOUT : THROTTLE_WINDOW);
}

// The live entry of `key` in `table`, or nullptr; one that ran out is dropped.
entry* live(std::unordered_map<u64, entry, seededHash>& table, u64 key, u32 now)
{
    auto it = table.find(key);
    if (it == table.end())
        return nullptr;
    if (expired(it->second, now)) {
        table.erase(it);
        return nullptr;
    }
    return &it->second;
}

// The entry that counts the failures of `uid` from `ip`.
entry* counterOf(u32 uid, u32 ip, u32 now)
{
    if (entry* e = live(pairs, pairKey(uid, ip), now))
        return e;
    return live(shared, uid, now);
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

// Drops the entries of up to SWEEP_SLICE buckets from `at` on that ran out.
void sweepSlice(std::unordered_map<u64, entry, seededHash>& table, std::size_t& at, u32 now)
{
    std::size_t buckets = table.bucket_count();
    std::vector<u64> gone;
    for (std::size_t i = 0; i < SWEEP_SLICE && i < buckets; ++i, at = (at + 1) % buckets)
        for (auto it = table.begin(at % buckets); it != table.end(at % buckets); ++it)
            if (expired(it->second, now))
                gone.push_back(it->first);
    for (u64 key : gone)
        table.erase(key);
}

}  // namespace

bool throttle_isLocked(u32 uid, u32 ip, u32 now)
{
    const entry* e = counterOf(uid, ip, now);
    return e && e->locked;
}

void throttle_fail(const user* u, u32 ip, u32 now)
{
    u64 key = pairKey(u->uid, ip);
    entry* e = live(pairs, key, now);
    if (!e) {
        // A pair new to the table starts from its account's shared count, so
        // an address that failed while the table was full loses nothing.
        entry* spare = live(shared, u->uid, now);
        try {
            if (pairs.size() < THROTTLE_PAIRS)
                e = &(pairs[key] = spare ? *spare : entry{});
        } catch (const std::bad_alloc&) {
        }
        if (!e)
            e = spare ? spare : &shared[u->uid];
    }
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
    pairs.erase(pairKey(uid, ip));
}

void throttle_sweep(u32 now)
{
    sweepSlice(pairs, sweepPairs, now);
    sweepSlice(shared, sweepShared, now);
}

void throttle_reset()
{
    pairs.clear();
    shared.clear();
    sweepPairs = sweepShared = 0;
    if (!sys_random(&seed, sizeof seed))
        seed = 0x9E3779B97F4A7C15ull;
}

int throttle_entriesForTest() { return int(pairs.size()); }

void throttle_sweepAllForTest(u32 now)
{
    for (std::size_t i = 0; i <= pairs.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(pairs, sweepPairs, now);
    for (std::size_t i = 0; i <= shared.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(shared, sweepShared, now);
}
