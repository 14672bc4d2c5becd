// The server's command line. Every option is optional; with none the server
// starts exactly as a plain start always did, in the current directory.
#pragma once
#include <cstdio>
#include <string>

#include "platform/types.h"

struct serverOptions {
    bool help = false;     // --help: usage on standard output, exit 0
    bool version = false;  // --version: versions on standard output, exit 0
    std::string dir;       // -C / --dir: working directory; empty: the current one
    std::string bindText;  // --bind as given; empty: every local address
    u32 bindIp = 0;        // --bind: the address bytes in network order; 0: all
    bool quiet = false;    // --quiet: no event lines on standard error
    std::string httpHost;  // --http: where the HTTP endpoint listens
    u16 httpPort = 0;      // 0: no HTTP endpoint (nothing listens on TCP)
    // --register-limit: accounts an address may register at once and then
    // each second (a /24 four times as many); burst 0: no limit.
    u32 registerBurst = 64;
    u32 registerRate = 1;
    // --store: the accounts in PostgreSQL (a libpq URI without a password);
    // empty: server.db and its journal alone.
    std::string store;
    // --lease-seconds: how long a login's lease on an account lasts without
    // renewal (a dead server's players log in elsewhere after it).
    u32 leaseSeconds = 30;
};

// What the command line asked for; filled once by main before start-up.
extern serverOptions server_options;

// Parses argv[1..argc-1] into `o`. Returns -1 when the server is to start, or
// the exit status: 0 after --help or --version (printed to `out`), 2 for a
// command line it cannot use (a reason and the usage on `err`).
int options_parse(int argc, char** argv, serverOptions& o, std::FILE* out, std::FILE* err);

// The usage text: one line per option of the table.
void options_printUsage(std::FILE* to);

// Reads a dotted IPv4 address ("127.0.0.2"): four numbers 0 to 255. On
// success `ip` holds the address bytes in network order.
bool options_parseIpv4(const char* text, u32& ip);

// Reads "off" (burst 0) or "BURST" or "BURST:RATE", each from 1 to 1000000.
bool options_parseRegisterLimit(const char* text, u32& burst, u32& rate);
