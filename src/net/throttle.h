// Failed logins per account and source address: ten wrong passwords within a
// minute lock that account out from that address for a minute, during which
// its logins are refused without the password being looked at.
#pragma once
#include "platform/types.h"

struct user;

constexpr int THROTTLE_FAILURES = 10;      // wrong passwords that start a lockout
constexpr u32 THROTTLE_WINDOW = 60000;     // ms within which they must fall
constexpr u32 THROTTLE_LOCKOUT = 60000;    // ms a lockout lasts
constexpr int THROTTLE_PAIRS = 65536;      // (account, address) entries at most

// True while logins of `uid` from `ip` are locked out at `now`.
bool throttle_isLocked(u32 uid, u32 ip, u32 now);
// A wrong password for `u` from `ip`; prints one line when it starts a lockout.
void throttle_fail(const user* u, u32 ip, u32 now);
// The right password: the failures of `uid` from `ip` are forgotten.
void throttle_succeed(u32 uid, u32 ip);
// Forgets a slice of the entries that have run out (one slice per tick pass),
// so none outlives the wrap of the tick count.
void throttle_sweep(u32 now);

void throttle_reset();
// (account, address) entries held.
int throttle_entriesForTest();
void throttle_sweepAllForTest(u32 now);
