// Map files into the loader, from memory and from a file (which must agree),
// followed by elevation lookups, steps and blast checks at points inside,
// on the edges of and far outside the grid, and at values that are not
// numbers.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/bytes.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"

namespace {

// Feeds each input to the map loader twice, once from memory and once through a temporary file,
// and aborts if the two results differ. The map loaded from memory then serves the elevation, step
// and collision calls, first at fixed edge points and then at points read from the input. The path
// is set once at initialization, and each run overwrites the same file.
std::string path;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_map: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The process id keeps fuzzers running in parallel from overwriting each other's file.
    path = "/tmp/tarnwick-fuzz-map-" + std::to_string(getpid()) + ".esm";
    std::atexit([] { unlink(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size)
{
    symMap fromBytes{};
    bool shortBytes = false;
    symMap_loadBytes(&fromBytes, data, size, &shortBytes);

    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the map file");
    check(size == 0 || std::fwrite(data, 1, size, f) == size, "short write");
    // Closing flushes the buffered bytes, so the load below reads the full input.
    std::fclose(f);
    symMap fromFile{};
    bool shortFile = false;
    check(symMap_load(&fromFile, path.c_str(), &shortFile) == -1, "load from file");
    check(fromBytes.width == fromFile.width && fromBytes.height == fromFile.height &&
              fromBytes.grid == fromFile.grid && fromBytes.warpCount == fromFile.warpCount &&
              fromBytes.warps.size() == fromFile.warps.size() && shortBytes == shortFile,
          "file and memory loads differ");
    // Indexing both lists by one count relies on the size comparison above.
    for (std::size_t i = 0; i < fromBytes.warps.size(); ++i)
        check(std::memcmp(&fromBytes.warps[i], &fromFile.warps[i], sizeof(warp)) == 0, "warp differs");
    check(fromBytes.grid.size() <= std::size_t(fromBytes.width) * fromBytes.height, "grid too large");
    check(fromBytes.warps.size() <= fromBytes.warpCount, "more warps than announced");

    const f32 w = fromBytes.width, h = fromBytes.height;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    // On a map of width 0, w - 0.5f is -0.5 and even x = 0 lies outside.
    const f32 xs[] = {0.0f, 0.5f, w - 0.5f, w, w + 1.0f, -0.0f, -0.5f, 1e30f, -1e30f, nan, inf, -inf};
    const f32 ys[] = {0.0f, 0.5f, h - 0.5f, h, h + 1.0f, -0.5f, 3e9f, nan, inf};
    for (f32 x : xs)
        for (f32 y : ys) {
            int e = symMap_getElevation(&fromBytes, x, y);
            check(e >= 0 && e <= 255, "elevation out of range");
            // Negating the whole inside test puts NaN outside, since its comparisons are all
            // false; -0.0f passes x >= 0.0f and counts as inside when w > 0.
            if (!(x >= 0.0f && x < w && y >= 0.0f && y < h))
                check(e == 255, "outside the grid is impassable");
            symMap_compareElevation(&fromBytes, x, y, w / 2, h / 2);
        }

    // Points taken from the input itself, and a burst item at each.
    for (std::size_t at = 0; at + 8 <= size && at < 64; at += 8) {
        // Eight bytes make one point, at most eight points a run; 20 bytes give two, and the last
        // four go unused.
        f32 x = lef32_read(data + at), y = lef32_read(data + at + 4);
        int e = symMap_getElevation(&fromBytes, x, y);
        check(e >= 0 && e <= 255, "elevation out of range");
        item it{};
        it.active = 1;
        it.phase = 2;
        it.x = x;
        it.y = y;
        symMap_colCheck(&fromBytes, &it, x + 1.0f, y);
        symMap_colCheck(&fromBytes, &it, x, y - 2.0f);
        symMap_colCheck(&fromBytes, &it, w / 2, h / 2);
        isSquareIn(x, y, 0.5f, w / 2, h / 2);
    }
    return 0;
}
