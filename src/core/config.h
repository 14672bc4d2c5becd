// Configuration read once from server.dat, fixed after start-up, and the
// announcement (the world's: its owner alone touches it, core/owner.h).
#pragma once
#include <cstdio>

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

// Reads server.dat from the working directory; missing fields keep defaults.
void server_loadConfig(const char* path);

extern const char* const server_webAddress;
