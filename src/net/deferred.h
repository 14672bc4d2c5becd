// Replies that wait for the PostgreSQL store: a registration, a login's
// lease, a lookup of a name this server does not hold. The request is parked
// here under a ticket; the store's worker posts the database's answer back
// and the network thread replies from net_deferredDrain, never waiting.
#pragma once
#include "net/packet.h"
#include "platform/udp.h"

struct user;

void net_deferRegister(const net_request& rq, const sys_addr& from);
void net_deferLogin(user* u, const net_request& rq, const sys_addr& from);
void net_deferLookup(const net_request& rq, const sys_addr& from);
// Answers every parked request whose answer came, and applies the store's
// notices (accounts registered elsewhere, sessions another server wants,
// leases lost). On the world's owner, the network thread.
void net_deferredDrain();
// Requests parked now (figures, tests).
std::size_t net_deferredCount();
