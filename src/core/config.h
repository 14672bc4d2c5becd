// Configuration read once from server.dat, fixed after start-up, and the
// process-wide state every thread shares: the lock `cs` and its checks.
#pragma once
#include <cstdio>

#include "platform/system.h"
#include "platform/types.h"

// The protocol version a login must carry when server.dat names none.
constexpr u32 server_defaultVersion = 1;

// "<program> <project version> (protocol version <n> by default)": the same
// line for the server and every tool.
void server_printVersion(const char* program, std::FILE* out);

extern u16 server_port;       // UDP port
extern u32 server_version;    // protocol version a login must carry
extern u32 server_mapTotal;   // number of maps
extern u8 server_announce[48];
// The local address the socket binds to, bytes in network order; 0: every
// local address (the default; --bind names one).
extern u32 server_bindIp;

// Serialises the threads that touch the world: the network thread, the
// console and admin lines, the store's writer as it copies records, the
// HTTP snapshots and the history. The order of the locks is in
// docs/architecture.md ("The lock").
extern sys_lock cs;

// Ends the process with a line naming `function`, which was called with
// `cs` held when it must not be (`held`), or without it when it must.
[[noreturn]] void cs_fail(const char* function, bool held);

// At the head of a function that must be called with `cs` held: debug builds
// end the process when the calling thread does not hold it; release builds
// check nothing.
inline void cs_assertHeld([[maybe_unused]] const char* function = __builtin_FUNCTION())
{
#ifndef NDEBUG
    if (!cs.heldHere())
        cs_fail(function, false);
#endif
}

// At the head of a function that waits on I/O or on a thread that may need
// `cs`, so must never be called with it held: the same check the other way.
inline void cs_assertNotHeld([[maybe_unused]] const char* function = __builtin_FUNCTION())
{
#ifndef NDEBUG
    if (cs.heldHere())
        cs_fail(function, true);
#endif
}

// Reads server.dat from the working directory; missing fields keep defaults.
void server_loadConfig(const char* path);

extern const char* const server_webAddress;
