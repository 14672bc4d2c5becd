// Configuration read once from server.dat, fixed after start-up, and the
// process-wide state shared by the two threads.
#pragma once
#include "platform/system.h"
#include "platform/types.h"

// The protocol version a login must carry when server.dat names none.
constexpr u32 server_defaultVersion = 1;

extern u16 server_port;       // UDP port
extern u32 server_version;    // protocol version a login must carry
extern u32 server_mapTotal;   // number of maps
extern u8 server_announce[48];
// The local address the socket binds to, bytes in network order; 0: every
// local address (the default; --bind names one).
extern u32 server_bindIp;

// Serialises the console thread and the network thread.
extern sys_lock cs;

// Reads server.dat from the working directory; missing fields keep defaults.
void server_loadConfig(const char* path);
void server_resetConfigForTest();

extern const char* const server_webAddress;
