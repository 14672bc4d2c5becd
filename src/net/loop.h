// The network thread: the world tick before every receive, one datagram per
// turn, the session check and the dispatch to the handlers.
#pragma once
#include <atomic>

#include "net/packet.h"
#include "platform/types.h"
#include "platform/udp.h"

struct user;

// State of the loop, owned by the network thread.
extern u32 tick_lastPass;   // tick count of the last pass
extern i32 tick_passCount;  // passes so far
extern u32 tick_lastCost;   // microseconds the last pass took
extern u32 tick_mapsVisited;  // maps whose frequencies the last pass visited
extern std::atomic<bool> net_stopRequested;

// The network thread's body; returns only once a stop was requested.
void net_listen();

// Resets the loop state as at the start of the thread, the login throttle
// and the unconfirmed sessions included (tests, fuzzing).
void net_loopStart(u32 now);
// One turn without receiving: runs a pass when one is due at `now` and the
// pass before has left.
// Returns true when it ran a pass.
bool net_tickIfDue(u32 now);
// Runs one pass of the world tick with time `now`; checks that the caller
// holds `cs`.
void tick_pass(u32 now);
// Handles one received datagram of `len` bytes from `from`; checks that the
// caller holds `cs`.
void net_handleDatagram(const u8* data, int len, const sys_addr& from);

// The session check: known user, Hash equal to its token, user online.
// Refreshes `lastTime` when it passes, and confirms the session when the
// request came from the address the user logged in from (net_replyAddr).
bool net_sessionCheck(user* u, const net_request& rq);

void net_register(const net_request& rq, const sys_addr& from);
void net_login(const net_request& rq, const sys_addr& from);
