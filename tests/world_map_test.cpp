// Map files and elevation lookups: loading (short and lying files included),
// the grid's boundary rules and the step test.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/bytes.h"
#include "support/temp.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

// Low byte first, by shifts rather than a memory copy, so the file image does not depend on the
// host's byte order: 0x1234 becomes 34 12.
void put16(Bytes& b, u16 v) { b.push_back(u8(v)), b.push_back(u8(v >> 8)); }
void put32(Bytes& b, u32 v) { put16(b, u16(v)), put16(b, u16(v >> 16)); }

// Builds a file image in the loader's order: width, height, cells, warp count, then 20 bytes a
// warp (4 + 2 + 2 + 4 + 4 + 4). The count comes from announcedWarps, not from warps.size(), so a
// test can announce more warps than it holds.
Bytes mapBytes(u16 w, u16 h, const Bytes& cells, const std::vector<warp>& warps, u16 announcedWarps)
{
    Bytes b;
    put16(b, w), put16(b, h);
    b.insert(b.end(), cells.begin(), cells.end());
    put16(b, announcedWarps);
    for (const warp& r : warps) {
        put32(b, u32(r.kind)), put16(b, r.tileX), put16(b, r.tileY), put32(b, r.targetMap);
        put32(b, f32_bits(r.targetX)), put32(b, f32_bits(r.targetY));
    }
    return b;
}

// A directory that lives as long as the object. The destructor removes it with its contents, also
// when a failed ASSERT leaves the test early.
struct TempDir {
    fs::path path;
    TempDir()
    {
        path = test_makeTempDir("world-map-");
    }
    ~TempDir() { fs::remove_all(path); }
    std::string write(const std::string& name, const Bytes& data) const
    {
        fs::path p = path / name;
        // A name may carry a subdirectory, as "map/0.esm" does, and opening a stream does not
        // create one.
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller hands the path to the loader.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return p.string();
    }
};

// A 10 x 3 grid whose cell (i, j) holds 10 * j + i, with cell (4, 1) at 255.
symMap gridMap()
{
    symMap m{};
    m.width = 10;
    m.height = 3;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 10; ++i)
            m.grid.push_back(u8(10 * j + i));
    // Cell (4, 1) is index 1 * 10 + 4 = 14; its 255 is the value lookups also give outside the
    // grid.
    m.grid[14] = 255;
    return m;
}

}  // namespace

TEST(WorldMap, LoadsGridAndWarpsInFileOrderIgnoringTrailingBytes)
{
    TempDir dir;
    // The second warp carries the largest tileX and targetMap, so a field read too narrow or as
    // signed would show.
    std::vector<warp> warps = {{1, 5, 7, 2, 10.5f, -3.25f}, {7, 65535, 0, 0xFFFFFFFFu, 0.0f, 1.0f}};
    Bytes file = mapBytes(3, 2, {1, 2, 3, 4, 5, 6}, warps, 2);
    file.insert(file.end(), {0xAA, 0xBB, 0xCC});
    symMap m{};
    m.frequencyCount = 4;
    ASSERT_EQ(symMap_load(&m, dir.write("m.esm", file).c_str()), -1);
    EXPECT_EQ(m.width, 3);
    EXPECT_EQ(m.height, 2);
    EXPECT_EQ(m.grid, (Bytes{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(m.warpCount, 2);
    ASSERT_EQ(m.warps.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m.warps[i].kind, warps[i].kind);
        EXPECT_EQ(m.warps[i].tileX, warps[i].tileX);
        EXPECT_EQ(m.warps[i].tileY, warps[i].tileY);
        EXPECT_EQ(m.warps[i].targetMap, warps[i].targetMap);
        // Floats are compared by their bits, which also tells 0.0 from -0.0.
        EXPECT_EQ(f32_bits(m.warps[i].targetX), f32_bits(warps[i].targetX));
        EXPECT_EQ(f32_bits(m.warps[i].targetY), f32_bits(warps[i].targetY));
    }
    EXPECT_EQ(m.frequencyCount, 4);  // the frequency list is not the loader's
    // Column 2, row 1 of a grid 3 wide is index 1 * 3 + 2 = 5, the sixth cell.
    EXPECT_EQ(symMap_getElevation(&m, 2.5f, 1.5f), 6);
}

TEST(WorldMap, MissingFileFailsAndLeavesRecordUntouched)
{
    // Starting from a filled record shows that the failing load, which returns 0, neither clears
    // nor resizes it.
    symMap m = gridMap();
    EXPECT_EQ(symMap_load(&m, "/nonexistent/dir/0.esm"), 0);
    EXPECT_EQ(m.width, 10);
    EXPECT_EQ(m.grid.size(), 30u);
}

// Whatever the file announces, memory follows what it holds, and the cells
// and warps it lacks read as 0 (a zero warp is inert).
TEST(WorldMap, ShortFilesReadMissingBytesAsZero)
{
    // maxGrid and maxWarps are upper limits on what may be stored, checked with EXPECT_LE; the
    // announced numbers in width, height and warpCount are kept as read.
    struct Case {
        const char* name;
        Bytes file;
        u16 width, height, warpCount;
        std::size_t maxGrid, maxWarps;
    };
    // Four bytes of size announce 65535 x 65535 cells, and the last three bytes are the only cells
    // held.
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 9, 8, 7};
    Bytes halfWarp = mapBytes(1, 1, {4}, {{1, 2, 3, 4, 5.0f, 6.0f}}, 3);
    // The whole image is 2 + 2 + 1 + 2 + 20 = 27 bytes. Without the last 12, the warp keeps its
    // kind, tileX and tileY but loses targetMap and both target coordinates.
    halfWarp.resize(halfWarp.size() - 12);
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, 0, 0},
        {"one byte", {5}, 5, 0, 0, 0, 0},
        {"65535 x 65535 cells, 3 held", huge, 65535, 65535, 0, 3, 0},
        {"3 warps announced, half of one held", halfWarp, 1, 1, 3, 1, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        symMap m{};
        ASSERT_EQ(symMap_load(&m, dir.write("s.esm", c.file).c_str()), -1);
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.warpCount, c.warpCount);
        EXPECT_LE(m.grid.size(), c.maxGrid);
        EXPECT_LE(m.warps.size(), c.maxWarps);
    }
    symMap m{};
    symMap_load(&m, dir.write("h.esm", huge).c_str());
    EXPECT_EQ(symMap_getElevation(&m, 2.5f, 0.5f), 7);
    // Cell 3 lies inside the announced grid but past the bytes held, so it reads 0; 255 is for
    // positions outside the announced size.
    EXPECT_EQ(symMap_getElevation(&m, 3.5f, 0.5f), 0);
    // The last cell's index is 65535 * 65535 - 1 = 4294836224, which does not fit a signed 32-bit
    // integer.
    EXPECT_EQ(symMap_getElevation(&m, 65534.5f, 65534.5f), 0);

    symMap_load(&m, dir.write("w.esm", halfWarp).c_str());
    // Stops the test here if no warp was stored, since the next lines index the first one.
    ASSERT_EQ(m.warps.size(), 1u);
    EXPECT_EQ(m.warps[0].kind, 1);
    EXPECT_EQ(m.warps[0].tileX, 2);
    EXPECT_EQ(m.warps[0].targetMap, 0u);
    EXPECT_EQ(f32_bits(m.warps[0].targetX), 0u);
}

TEST(WorldMap, ElevationBoundaries)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 x, y;
        int expected;
    };
    // A position is inside from 0 up to, but not including, the size: 9.999 is column 9, 10.0 is
    // outside. -0.0 counts as 0, yet the smallest negative values are outside, although cutting
    // off their fraction would give cell 0. NaN, infinities and FLT_MAX have no cell and give 255;
    // (4.5, 1.5) gives 255 from the cell itself.
    const Case cases[] = {
        {0.0f, 0.0f, 0},         {9.999f, 0.0f, 9},     {10.0f, 0.0f, 255},   {-0.25f, 0.0f, 255},
        {-0.0f, 0.0f, 0},        {0.0f, -0.0f, 0},      {3.5f, 2.999f, 23},   {0.0f, 3.0f, 255},
        {-FLT_MIN, 1.0f, 255},   {0.0f, -1e-45f, 255},  {4.5f, 1.5f, 255},    {FLT_MAX, 0.0f, 255},
        {nan, 1.0f, 255},        {1.0f, -nan, 255},     {inf, 1.0f, 255},     {1.0f, -inf, 255},
        {1e-45f, 1e-45f, 0},     {9.5f, 2.5f, 29},
    };
    symMap m = gridMap();
    for (const Case& c : cases)
        EXPECT_EQ(symMap_getElevation(&m, c.x, c.y), c.expected) << c.x << ", " << c.y;
}

TEST(WorldMap, EmptyMapIsImpassableEverywhere)
{
    ASSERT_TRUE(game_mapCreate(2));
    server_mapTotal = 2;
    symMap grid = gridMap();
    grid.height = 0;  // no rows: the grid's bytes are never reached
    // Two kinds of empty map: a created slot into which nothing was loaded, and a record with
    // cells but no rows. The casts give the list one element type.
    for (const symMap* m : {static_cast<const symMap*>(game_mapAt(0)), static_cast<const symMap*>(&grid)})
        for (f32 p : {0.0f, 0.5f, 3.0f}) {
            EXPECT_EQ(symMap_getElevation(m, p, p), 255);
            // Both ends are 255, so their difference is 0, and the step is refused all the same.
            EXPECT_EQ(symMap_compareElevation(m, p, p, p, p), 0);
        }
    EXPECT_EQ(game_mapAt(2), nullptr);
    // The map table is global and would otherwise outlive this test.
    game_mapDestroy();
    core_resetForTest();
}

TEST(WorldMap, StepTestAllowsDifferencesUpToTwo)
{
    symMap m{};
    m.width = 8;
    m.height = 1;
    m.grid = {10, 12, 13, 255, 254, 252, 0, 2};
    struct Case {
        f32 x1, x2;
        int expected;
    };
    // 10 to 12 passes and 10 to 13 fails, in either direction. A 255 refuses the step whatever the
    // difference: 255 to 254 differs by 1, and 3.5 to 3.9 stays within one cell. 8.0 is already
    // outside the grid, so it counts as 255.
    const Case cases[] = {
        {0.5f, 1.5f, -1}, {1.5f, 0.5f, -1}, {0.5f, 2.5f, 0}, {2.5f, 0.5f, 0},  {4.5f, 5.5f, -1},
        {6.5f, 7.5f, -1}, {3.5f, 3.9f, 0},  {3.5f, 4.5f, 0}, {0.1f, 0.9f, -1}, {7.5f, 8.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(symMap_compareElevation(&m, c.x1, 0.5f, c.x2, 0.5f), c.expected) << c.x1 << " -> " << c.x2;
}

// map/<n>.esm for every map number below the total, named in plain decimal;
// a map without a file stays empty.
TEST(WorldMap, StartupLoadsEveryMapFileOfTheTotal)
{
    TempDir dir;
    dir.write("map/0.esm", mapBytes(2, 1, {7, 8}, {}, 0));
    // A two-digit number checks the plain decimal name; maps 1 to 9 get no file.
    dir.write("map/10.esm", mapBytes(1, 1, {9}, {}, 0));
    fs::path old = fs::current_path();
    // game_mapLoadAll takes no path and looks for map/ under the working directory. The old
    // directory is put back before TempDir removes this one.
    fs::current_path(dir.path);
    server_mapTotal = 11;
    ASSERT_TRUE(game_mapCreate(11));
    game_mapLoadAll();
    fs::current_path(old);
    EXPECT_EQ(symMap_getElevation(game_mapAt(0), 1.5f, 0.5f), 8);
    EXPECT_EQ(game_mapAt(1)->width, 0);
    EXPECT_EQ(symMap_getElevation(game_mapAt(10), 0.5f, 0.5f), 9);
    EXPECT_EQ(game_mapAt(11), nullptr);
    game_mapDestroy();
    core_resetForTest();
}
