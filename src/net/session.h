// Sessions whose address has not yet proved that it is the sender: a login
// names its reply address only by the datagram's source, which can be forged.
// Until a request from that address passes the session check, a session is
// unconfirmed. At most SESSION_UNCONFIRMED unconfirmed sessions per IPv4
// address get the world tick's packets; a further login toward that address
// is answered, but its tick packets are held until it is confirmed.
#pragma once
#include "platform/types.h"

struct user;

constexpr int SESSION_UNCONFIRMED = 16;

// An accepted login of `u` toward `ip` starts a new, unconfirmed session and
// ends the one before.
void session_start(const user* u, u32 ip);
// A request of `u` from `ip` passed the session check.
void session_confirm(const user* u, u32 ip);
// The session of `u` is over (the user went offline).
void session_end(const user* u);
// True while the tick's packets to `u` are held.
bool session_isHeld(const user* u);

// Unconfirmed sessions toward `ip` that are sent tick packets.
int session_unconfirmed(u32 ip);
void session_reset();
