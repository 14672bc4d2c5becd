// The login throttle. Each (account, address) pair that failed within the
// last minute has an entry with the times of its last ten failures; entries
// are forgotten only once they have run out, never to make room, so no
// amount of other traffic resets a pair's count. At most THROTTLE_PAIRS
// entries exist: once they are all taken, an address without an entry of its
// own for an account shares that account's one spare entry with every other
// such address. A flood of failures from forged addresses can then lock an
// account out from the addresses it has not seen, but never lets a guesser
// past ten a minute. The one address that cannot be shut out so is the
// account's last good one (the user's `ip`): once the table is full it
// counts in an entry of its own per account, never in the shared one.
//
// Registrations pour into two leaky buckets, one of the source address and
// one of its /24; a registration that would overflow either is dropped.
// Buckets are forgotten once they have run empty; once a table is full, an
// address (or /24) without a bucket pours into one spare bucket shared by all
// such; and all registrations pour into one bucket of the whole server, so a
// flood from forged addresses is held to sixteen addresses' rate.
//
// Every table hashes with a random seed, so a flood cannot aim at one bucket.
#include "net/throttle.h"

#include <array>
#include <cstdio>
#include <string>
#include <new>
#include <unordered_map>
#include <vector>

#include "accounts/user.h"
#include "core/events.h"
#include "core/metrics.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "net/net_testing.h"

throttle_registerLimit throttle_registration;

namespace {

struct entry {
    bool locked = false;
    u8 count = 0;                                 // failures held in `times`
    u8 head = 0;                                  // slot the next failure takes
    u32 last = 0;                                 // latest failure or lockout start
    std::array<u32, THROTTLE_FAILURES> times{};   // failure times, a ring
};

// A registration bucket: its level in thousandths of an account, as of `last`.
struct bucket {
    u64 level = 0;
    u32 last = 0;
    u32 share = 1;  // of one address's rate it drains at
};

constexpr u64 ONE = 1000;  // one account in a bucket's level
constexpr std::size_t OWNERS_MAX = std::size_t(1) << 20;  // last-good-address entries at most

constexpr std::size_t SWEEP_SLICE = 1024;  // buckets of each table per sweep

struct seededHash {
    std::size_t operator()(u64 key) const;
};

// The throttle's state, one record (throttle_reset starts it afresh).
struct throttle_state {
    u64 seed = 0;  // every table hashes with it
    std::unordered_map<u64, entry, seededHash> pairs;   // key: uid << 32 | ip
    std::unordered_map<u64, entry, seededHash> shared;  // key: uid, once `pairs` is full
    std::unordered_map<u64, entry, seededHash> owners;  // key: uid; its last good address, once `pairs` is full
    std::size_t sweepPairs = 0, sweepShared = 0, sweepOwners = 0;

    std::unordered_map<u64, bucket, seededHash> addresses;  // key: source address
    std::unordered_map<u64, bucket, seededHash> networks;   // key: its /24
    bucket spareAddress, spareNetwork;                       // for those without a bucket of their own
    bucket everyone;                                         // all registrations together
    std::size_t sweepAddresses = 0, sweepNetworks = 0;

    u32 lastReport = 0;  // of dropped registrations
    bool reportedOnce = false;
    u64 droppedSinceReport = 0;
};
throttle_state throttle;

std::size_t seededHash::operator()(u64 key) const
{
    u64 x = key ^ throttle.seed;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return std::size_t(x);
}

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

// The table that counts the failures of `u` from an address without an
// entry of its own: the account's own for its last good address (while
// there is room), the shared one for any other.
std::unordered_map<u64, entry, seededHash>& overflowOf(const user* u, u32 ip)
{
    if (ip == u->ip && (throttle.owners.size() < OWNERS_MAX || throttle.owners.count(u->uid)))
        return throttle.owners;
    return throttle.shared;
}

// The entry that counts the failures of `u` from `ip`.
entry* counterOf(const user* u, u32 ip, u32 now)
{
    if (entry* e = live(throttle.pairs, pairKey(u->uid, ip), now))
        return e;
    return live(overflowOf(u, ip), u->uid, now);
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
    event_warning("Login:Warning - Too many failed logins for %s from %u.%u.%u.%u, refused for %u s", name,
                  ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24, THROTTLE_LOCKOUT / 1000);
}

// The level of `b` at `now`, drained at `rate` accounts a second.
u64 drained(const bucket& b, u32 now, u64 rate)
{
    const u64 out = u64(sys_elapsed(now, b.last)) * rate;  // thousandths: ms times accounts a second
    return b.level > out ? b.level - out : 0;
}

bool expired(const bucket& b, u32 now) { return drained(b, now, u64(throttle_registration.rate) * b.share) == 0; }

// Drops the entries of up to SWEEP_SLICE buckets from `at` on that ran out.
template <class Entry>
void sweepSlice(std::unordered_map<u64, Entry, seededHash>& table, std::size_t& at, u32 now)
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

// The bucket of `key`, made when there is room; the spare one otherwise.
bucket& bucketOf(std::unordered_map<u64, bucket, seededHash>& table, u64 key, bucket& spare, u32 share)
{
    auto it = table.find(key);
    if (it != table.end())
        return it->second;
    try {
        if (table.size() < std::size_t(THROTTLE_REGISTER_ADDRESSES)) {
            bucket& b = table[key];
            b.share = share;
            return b;
        }
    } catch (const std::bad_alloc&) {
    }
    return spare;
}

}  // namespace

bool throttle_isLocked(const user* u, u32 ip, u32 now)
{
    const entry* e = counterOf(u, ip, now);
    return e && e->locked;
}

void throttle_fail(const user* u, u32 ip, u32 now)
{
    u64 key = pairKey(u->uid, ip);
    entry* e = live(throttle.pairs, key, now);
    if (!e) {
        // A pair new to the table starts from the count it shared, so an
        // address that failed while the table was full loses nothing.
        auto& overflow = overflowOf(u, ip);
        entry* spare = live(overflow, u->uid, now);
        try {
            e = throttle.pairs.size() < THROTTLE_PAIRS ? &(throttle.pairs[key] = spare ? *spare : entry{})
                : spare                       ? spare
                                              : &overflow[u->uid];
        } catch (const std::bad_alloc&) {
            e = spare;
        }
        if (!e)
            return;  // no memory to count in: the next failure tries again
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
    throttle.pairs.erase(pairKey(uid, ip));
}

namespace {

constexpr u32 REGISTER_REPORT_MS = 10000;  // between two lines of dropped registrations, at least

// A registration dropped at `level` (0: its address, 1: its /24, 2: all
// together): one line on standard error at most every REGISTER_REPORT_MS,
// with what was dropped since the last.
void reportDropped(u32 ip, int level, const throttle_registerLimit& limit, u32 now)
{
    ++throttle.droppedSinceReport;
    if (throttle.reportedOnce && now - throttle.lastReport < REGISTER_REPORT_MS)
        return;
    static const char* const whose[] = {"one address", "one /24", "all addresses together"};
    static const int shares[] = {1, THROTTLE_REGISTER_SHARE, THROTTLE_REGISTER_ALL};
    char from[40];
    if (level == 0)
        std::snprintf(from, sizeof from, "%u.%u.%u.%u", ip & 0xFF, ip >> 8 & 0xFF, ip >> 16 & 0xFF, ip >> 24);
    else if (level == 1)
        std::snprintf(from, sizeof from, "%u.%u.%u.0/24", ip & 0xFF, ip >> 8 & 0xFF, ip >> 16 & 0xFF);
    else
        std::snprintf(from, sizeof from, "everywhere");
    std::string since;
    if (throttle.reportedOnce && throttle.droppedSinceReport > 1)
        since = "; " + std::to_string(throttle.droppedSinceReport) + " dropped since the last such line";
    event_warning("Register:Warning - Registrations from %s dropped, unanswered: more than %llu at once, then %llu "
                  "a second, from %s (--register-limit N[:R] or off changes it)%s",
                  from, static_cast<unsigned long long>(u64(limit.burst) * u64(shares[level])),
                  static_cast<unsigned long long>(u64(limit.rate) * u64(shares[level])), whose[level], since.c_str());
    throttle.reportedOnce = true;
    throttle.lastReport = now;
    throttle.droppedSinceReport = 0;
}

}  // namespace

bool throttle_mayRegister(u32 ip, u32 now)
{
    const throttle_registerLimit limit = throttle_registration;
    if (limit.burst == 0)
        return true;
    bucket& a = bucketOf(throttle.addresses, ip, throttle.spareAddress, 1);
    bucket& n = bucketOf(throttle.networks, ip & 0x00FFFFFFu, throttle.spareNetwork, THROTTLE_REGISTER_SHARE);  // its first three bytes
    struct level {
        bucket& b;
        u64 share;  // of one address's burst and rate
    } levels[] = {{a, 1}, {n, THROTTLE_REGISTER_SHARE}, {throttle.everyone, THROTTLE_REGISTER_ALL}};
    int refusedBy = -1;
    for (int i = 0; i < 3; ++i) {
        level& l = levels[i];
        l.b.level = drained(l.b, now, u64(limit.rate) * l.share);
        l.b.last = now;
        if (refusedBy < 0 && l.b.level + ONE > u64(limit.burst) * l.share * ONE)
            refusedBy = i;
    }
    if (refusedBy >= 0) {
        metrics_bump(metrics.registrationsDropped);
        reportDropped(ip, refusedBy, limit, now);
        return false;
    }
    for (level& l : levels)
        l.b.level += ONE;
    return true;
}

void throttle_sweep(u32 now)
{
    sweepSlice(throttle.pairs, throttle.sweepPairs, now);
    sweepSlice(throttle.shared, throttle.sweepShared, now);
    sweepSlice(throttle.owners, throttle.sweepOwners, now);
    sweepSlice(throttle.addresses, throttle.sweepAddresses, now);
    sweepSlice(throttle.networks, throttle.sweepNetworks, now);
}

void throttle_reset()
{
    throttle = throttle_state{};
    if (!sys_random(&throttle.seed, sizeof throttle.seed))
        throttle.seed = 0x9E3779B97F4A7C15ull;
}

int throttle_entriesForTest() { return int(throttle.pairs.size()); }

int throttle_registerBucketsForTest() { return int(throttle.addresses.size() + throttle.networks.size()); }

void throttle_sweepAllForTest(u32 now)
{
    for (std::size_t i = 0; i <= throttle.pairs.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(throttle.pairs, throttle.sweepPairs, now);
    for (std::size_t i = 0; i <= throttle.shared.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(throttle.shared, throttle.sweepShared, now);
    for (std::size_t i = 0; i <= throttle.owners.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(throttle.owners, throttle.sweepOwners, now);
    for (std::size_t i = 0; i <= throttle.addresses.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(throttle.addresses, throttle.sweepAddresses, now);
    for (std::size_t i = 0; i <= throttle.networks.bucket_count() / SWEEP_SLICE; ++i)
        sweepSlice(throttle.networks, throttle.sweepNetworks, now);
}
