// server.dat contents into the configuration reader: each field the file
// holds whole is taken as it stands, the others keep their defaults.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "platform/bytes.h"
#include "core/core_testing.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    path = "/tmp/tarnwick-fuzz-config-" + std::to_string(getpid()) + ".dat";
    std::atexit([] { unlink(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size))
        std::abort();
    std::fclose(f);
    core_resetForTest();
    server_loadConfig(path.c_str());
    const bool ok = server_port == (size >= 2 ? le16_read(data) : 10101) &&
                    server_version == (size >= 6 ? le32_read(data + 2) : 1u) &&
                    server_mapTotal == (size >= 10 ? le32_read(data + 6) : 1u);
    if (!ok) {
        std::fprintf(stderr, "fuzz_config: fields not taken as they stand\n");
        std::abort();
    }
    return 0;
}
