// The network thread: its timers (the world tick among them) and file
// events, one datagram per turn, the session check and the dispatch to the
// handlers.
#pragma once
#include <atomic>

#include "net/packet.h"
#include "net/tick.h"
#include "platform/types.h"
#include "platform/udp.h"

struct user;

extern std::atomic<bool> net_stopRequested;

// The network thread's body; returns only once a stop was requested.
void net_listen();

// One turn of the loop: the posted jobs, the timers due, then a wait (at
// most `capMs`; -1: until the nearest timer) for a datagram, a posted job or
// a file event, and what came. net_listen turns it until a stop.
void net_turn(int capMs);
// Resets the loop state as at the start of the thread: its timers (the
// send report, the pass and the sweep added afresh) and file events, the
// tick's record, the login throttle, the unconfirmed sessions and the send
// report (tests, fuzzing).
void net_loopStart(u32 now);
// A pass is due this often while nobody is online (the idle pace).
constexpr u32 IDLE_PERIOD = 1000;
// The loop's wait, its timers in one place: milliseconds from `now` until
// the next pass is due, the tick's period after the last pass, or while
// nobody is online (tick.nobodyOnline) the idle pace, brought forward to the
// next item's phase change; while a due pass waits for the one before to
// leave, how long to wait for the sender's wake. 0: due now.
int net_passDueIn(u32 now);
// One turn of the loop's timers without receiving: arms the pass for `now`
// and runs every timer due (the send report before a pass, the pass, the
// throttle's sweep after it, what other areas added). Returns how many ran.
int net_loopTurn(u32 now);
// A timer of the loop's table running `fire` on the loop; -1 when the table
// is full. net_loopStart clears the table, so add on the running loop.
int net_timerAdd(void (*fire)(u32 now));
void net_timerSet(int id, u32 now, u32 delay);
void net_timerCancel(int id);
// The loop's file events: local sockets it waits on beside the UDP socket and
// the wake handle, where the platform's wait takes them
// (sys_localPollsWithUdp). `fn` runs on the loop when `fd` is ready: readable
// (or hung up) unless `skipRead` (then only a hang-up), writable when
// `wantWrite`. Watching a socket again changes what is watched for. On the
// world's owner only.
using net_fileFn = void (*)(int fd, bool readable, bool writable);
void net_watch(int fd, bool skipRead, bool wantWrite, net_fileFn fn);
void net_unwatch(int fd);
// One turn without receiving: runs a pass when one is due at `now` and the
// pass before has left, and notes whether anybody is online after it.
// Returns true when it ran a pass.
bool net_tickIfDue(u32 now);
// Handles one received datagram of `len` bytes from `from`; checks that the
// caller owns the world.
void net_handleDatagram(const u8* data, int len, const sys_addr& from);

// The session check: known user, Hash equal to its token, user online.
// Refreshes `lastTime` when it passes, and confirms the session when the
// request came from the address the user logged in from (net_replyAddr).
bool net_sessionCheck(user* u, const net_request& rq);

void net_register(const net_request& rq, const sys_addr& from);
void net_login(const net_request& rq, const sys_addr& from);
// The end of a login whose checks passed: the session starts and LoginOK
// goes to `from`.
void net_loginAccept(user* u, const net_request& rq, const sys_addr& from);

// The handlers of the requests a checked session may make: the world decides
// what each does, these encode and send the reply (on the world's owner).
void net_chat(user* u, const net_request& rq);         // type 9, always 240
void net_chatRequest(user* u, const net_request& rq);  // type 12, 232 or nothing
void net_drop(user* u, const net_request& rq);         // type 4, never a reply
void net_itemRequest(user* u, const net_request& rq);  // type 13, 245 or nothing
void net_move(user* u, const net_request& rq);         // type 8, never a reply
void net_userInfo(user* u, const net_request& rq);     // type 11, 246 or nothing
