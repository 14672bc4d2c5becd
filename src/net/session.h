// Sessions whose address has not yet proved that it is the sender: a login
// names its reply address only by the datagram's source, which can be forged.
// Until a request from that address passes the session check, a session is
// unconfirmed, and the tick packets it may draw are bounded: per IPv4 address
// at most SESSION_UNCONFIRMED full streams, per /24 network and in total at
// most SESSION_NET_STREAMS and SESSION_ALL_STREAMS streams' worth. A login
// that finds no room for a full stream is held: it gets the first pass after
// the login, then one pass in SESSION_HELD_EVERY (a tenth of a stream), and
// with no room even for that, nothing until it is confirmed.
#pragma once
#include "platform/types.h"

struct user;

constexpr int SESSION_UNCONFIRMED = 16;    // full streams per address
constexpr int SESSION_NET_STREAMS = 32;    // streams' worth per /24
constexpr int SESSION_ALL_STREAMS = 4096;  // streams' worth in all
constexpr int SESSION_HELD_EVERY = 10;     // a held session gets one pass in this many

// An accepted login of `u` toward `ip` starts a new, unconfirmed session and
// ends the one before.
void session_start(const user* u, u32 ip);
// A request of `u` from `ip` passed the session check.
void session_confirm(const user* u, u32 ip);
// The session of `u` is over (the user went offline).
void session_end(const user* u);
// Called once per pass for each online user in a frequency: true when this
// pass sends it its packets.
bool session_takesPass(const user* u);
// True while the tick's packets to `u` are held or withheld.
bool session_isHeld(const user* u);

// Unconfirmed full streams toward `ip`.
int session_unconfirmed(u32 ip);
// Cost of the unconfirmed sessions toward the /24 of `ip`, in tenths of a
// stream.
int session_netCost(u32 ip);
void session_reset();
