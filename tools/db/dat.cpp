// tarnwick-db dat: shows and writes server.dat, the 10-byte configuration
// file (port u16, protocol version u32, map total u32, little-endian).
#include <cstdio>
#include <string>
#include <vector>

#include "common/cli.h"
#include "core/config.h"
#include "db/dat.h"
#include "platform/bytes.h"

namespace {

// Shows or rewrites a ten-byte settings file from the command line. db_dat picks the subcommand,
// and both subcommands use readDat, which lays the bytes it finds over built-in defaults. show
// prints the result and marks the fields that came from a default. set replaces the fields given
// as options, then writes the whole record back over the bytes it read, so a partial file comes
// out complete.
constexpr std::size_t DAT_SIZE = 10;

struct datFile {
    u16 port = 10101;
    u32 version = server_defaultVersion;
    u32 maps = 1;
    // Compared with the end offset of each field to tell a value read from the file from a
    // default.
    std::size_t size = 0;  // bytes in the file
};

// A field the file does not hold whole keeps the server's default.
datFile readDat(const std::string& path)
{
    std::vector<u8> raw;
    std::string err;
    if (!tool_readFile(path, raw, err))
        tool_fail("cannot read %s: %s", path.c_str(), err.c_str());
    datFile d;
    d.size = raw.size();
    // Each test uses the offset where its field ends. A 7-byte file gives the port and the
    // version, while maps stays 1 because just one of its four bytes is there.
    if (raw.size() >= 2)
        d.port = le16_read(raw.data());
    if (raw.size() >= 6)
        d.version = le32_read(raw.data() + 2);
    if (raw.size() >= 10)
        d.maps = le32_read(raw.data() + 6);
    return d;
}

// `end` is the offset just past the field and must match the bounds in readDat.
const char* origin(const datFile& d, std::size_t end) { return d.size >= end ? "" : "  (default: not in the file)"; }

int show(const std::string& path)
{
    datFile d = readDat(path);
    std::printf("port: %u%s\n", unsigned(d.port), origin(d, 2));
    std::printf("version: %u%s\n", d.version, origin(d, 6));
    std::printf("maps: %u%s\n", d.maps, origin(d, 10));
    if (d.size > DAT_SIZE)
        tool_warn("%s has %s after its 10 (the server ignores %s)", path.c_str(),
                  tool_count(d.size - DAT_SIZE, "byte", "bytes").c_str(), d.size - DAT_SIZE == 1 ? "it" : "them");
    if (d.maps == 0)
        tool_warn("a map total of 0: the server refuses to start");
    return 0;
}

int set(const std::string& path, const toolArgs& a)
{
    const char* port = tool_option(a, "--port");
    const char* version = tool_option(a, "--version");
    const char* maps = tool_option(a, "--maps");
    if (!port && !version && !maps)
        tool_usage("dat set needs --port, --version or --maps");
    // The defaults here are what a newly created file gets for the fields not given as options.
    datFile d;
    std::vector<u8> raw;
    std::string err;
    if (tool_readFile(path, raw, err))
        d = readDat(path);
    i64 v;
    if (port) {
        if (!tool_parseInt(port, 1, 65535, v))
            tool_usage("--port takes a number from 1 to 65535, not '%s'", port);
        d.port = u16(v);
    }
    if (version && !tool_parseU32(version, d.version))
        tool_usage("--version takes a number from 0 to 4294967295, not '%s'", version);
    if (maps) {
        // Zero is refused because the server does not start with it, as show warns.
        if (!tool_parseInt(maps, 1, 0xFFFFFFFFll, v))
            tool_usage("--maps takes a number from 1 to 4294967295, not '%s'", maps);
        d.maps = u32(v);
    }
    // Bytes after the 10 are kept as they were.
    raw.resize(std::max(raw.size(), DAT_SIZE));
    // The offsets mirror readDat. The resize above guarantees ten bytes, so these writes stay
    // inside the buffer for a new file too.
    le16_write(raw.data(), d.port);
    le32_write(raw.data() + 2, d.version);
    le32_write(raw.data() + 6, d.maps);
    if (!tool_writeFile(path, raw, err))
        tool_fail("cannot write %s: %s", path.c_str(), err.c_str());
    std::printf("%s: port %u, version %u, %s\n", path.c_str(), unsigned(d.port), d.version,
                (std::to_string(d.maps) + (d.maps == 1 ? " map" : " maps")).c_str());
    return 0;
}

}  // namespace

int db_dat(int argc, char** argv)
{
    if (argc < 1)
        tool_usage("usage: tarnwick-db dat show FILE | dat set FILE [--port P] [--version V] [--maps N]");
    std::string what = argv[0];
    // The accepted options depend on the subcommand. An unknown word is split with none and
    // rejected by the next test.
    toolArgs a = tool_splitArgs(argc, argv, 1, what == "set" ? std::vector<std::string>{"--port", "--version", "--maps"}
                                                              : std::vector<std::string>{});
    if (what != "show" && what != "set")
        tool_usage("unknown dat command '%s' (show or set)", what.c_str());
    if (a.positional.size() != 1)
        tool_usage("usage: tarnwick-db dat %s FILE%s", what.c_str(),
                   what == "set" ? " [--port P] [--version V] [--maps N]" : "");
    return what == "show" ? show(a.positional[0]) : set(a.positional[0], a);
}
