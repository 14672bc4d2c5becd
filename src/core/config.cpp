// server.dat: port (u16), version (32-bit), map total (u32), little-endian.
#include "core/config.h"

#include <cstdio>
#include <cstdlib>

#include "core/core_testing.h"
#include "core/metrics.h"
#include "platform/bytes.h"
#include "tarnwick_version.h"

// Keeps the server's settings in globals that start at built-in defaults, lets a small binary file
// override them front to back, and can restore them for tests.
u16 server_port = 10101;
u32 server_version = server_defaultVersion;
u32 server_mapTotal = 1;
u8 server_announce[48];
u32 server_bindIp = 0;

const char* const server_webAddress = "https://tarnwick.example.org/";

// A field is taken only when the file holds all of it.
void server_loadConfig(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return;
    u8 b[10] = {};
    std::size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    // Each limit is the end offset of its field: a 7-byte file sets port and version but leaves
    // the map total alone.
    if (n >= 2)
        server_port = le16_read(b);
    if (n >= 6)
        server_version = le32_read(b + 2);
    if (n >= 10)
        server_mapTotal = le32_read(b + 6);
}

void core_resetForTest()
{
    // These values repeat the initialisers above, so a changed default must be changed here too.
    server_port = 10101;
    server_version = server_defaultVersion;
    server_bindIp = 0;
    server_mapTotal = 1;
    for (u8& c : server_announce)
        c = 0;
    metrics_resetForTest();
    world_resetForTest();
}

void server_printVersion(const char* program, std::FILE* out)
{
    // Prints the built-in constant, not server_version, so a loaded server.dat does not alter this
    // line.
    std::fprintf(out, "%s %s (protocol version %u by default)\n", program, TARNWICK_VERSION,
                 unsigned(server_defaultVersion));
}
