// Failed logins per account and source address: ten wrong passwords within a
// minute lock that account out from that address for a minute, during which
// its logins are refused without the password being looked at. And new
// accounts per source address and per /24: a leaky bucket each, beyond which
// a registration is dropped.
#pragma once
#include "platform/types.h"

struct user;

constexpr int THROTTLE_FAILURES = 10;      // wrong passwords that start a lockout
constexpr u32 THROTTLE_WINDOW = 60000;     // ms within which they must fall
constexpr u32 THROTTLE_LOCKOUT = 60000;    // ms a lockout lasts
constexpr int THROTTLE_PAIRS = 65536;      // (account, address) entries at most

// True while logins of `u` from `ip` are locked out at `now`.
bool throttle_isLocked(const user* u, u32 ip, u32 now);
// A wrong password for `u` from `ip`; queues one warning line on standard
// error when it starts a lockout. The account's last good address (its `ip`)
// keeps a count of its own even when the table is full.
void throttle_fail(const user* u, u32 ip, u32 now);
// The right password: the failures of `uid` from `ip` are forgotten.
void throttle_succeed(u32 uid, u32 ip);
// Forgets a slice of the entries that have run out (one slice per tick pass),
// so none outlives the wrap of the tick count.
void throttle_sweep(u32 now);

// The registration limit: each source address may register `burst`
// accounts at once and `rate` a second after that; each /24 four times as
// many, and all addresses together sixteen times as many (what holds a flood
// from forged addresses). `burst` 0 turns the limit off.
struct throttle_registerLimit {
    u32 burst = 64;
    u32 rate = 1;
};
extern throttle_registerLimit throttle_registration;
constexpr int THROTTLE_REGISTER_SHARE = 4;        // a /24 holds this many addresses' worth
constexpr int THROTTLE_REGISTER_ALL = 16;         // and the whole server this many
constexpr int THROTTLE_REGISTER_ADDRESSES = 65536;  // buckets of each kind at most

// True when a new account from `ip` fits the limit at `now` (and counts it);
// false when the registration is to be dropped.
bool throttle_mayRegister(u32 ip, u32 now);

void throttle_reset();
