// Maps: the map array, the map file loader and the elevation lookups.
//
// A map file holds, little-endian and unpadded: width u16, height u16,
// width*height elevation bytes (row 0 first), warpCount u16, then warpCount
// records of 20 bytes (kind i32, tileX u16, tileY u16, targetMap u32,
// targetX f32, targetY f32). Nothing is validated. Bytes the file announces
// but does not hold read as 0, and memory is only ever taken for the bytes
// that are really there, so a tiny corrupt file cannot claim gigabytes.
#include "world/map.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/config.h"
#include "platform/bytes.h"
#include "world/frequency.h"

symMap* game_map = nullptr;

namespace {

u32 mapAllocated = 0;  // records in game_map
std::vector<u32> mapsInUse;  // maps with a frequency, ascending

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Byte `i` of `data`, or 0 past its end.
u8 byteAt(const u8* data, std::size_t len, std::size_t i) { return i < len ? data[i] : 0; }

u16 u16At(const u8* data, std::size_t len, std::size_t i)
{
    return u16(byteAt(data, len, i) | (byteAt(data, len, i + 1) << 8));
}

warp warpAt(const u8* data, std::size_t len, std::size_t at)
{
    u8 rec[WARP_RECORD_SIZE];
    for (int k = 0; k < WARP_RECORD_SIZE; ++k)
        rec[k] = byteAt(data, len, at + std::size_t(k));
    warp w;
    w.kind = i32(le32_read(rec));
    w.tileX = le16_read(rec + 4);
    w.tileY = le16_read(rec + 6);
    w.targetMap = le32_read(rec + 8);
    w.targetX = lef32_read(rec + 12);
    w.targetY = lef32_read(rec + 16);
    return w;
}

// Appends up to `n` more bytes of `f` to `out`, in chunks, so that memory
// follows what the file holds rather than what it announces.
void readUpTo(std::FILE* f, std::vector<u8>& out, std::size_t n)
{
    constexpr std::size_t CHUNK = std::size_t(1) << 16;
    while (n > 0) {
        std::size_t want = std::min(n, CHUNK);
        std::size_t old = out.size();
        out.resize(old + want);
        std::size_t got = std::fread(out.data() + old, 1, want, f);
        out.resize(old + got);
        if (got < want)
            return;
        n -= got;
    }
}

void freeFrequencies(symMap& m)
{
    for (frequency* f = m.frequencyHead; f;) {
        frequency* next = f->next;
        delete f;
        f = next;
    }
    m.frequencyHead = m.frequencyTail = m.frequencySearch = nullptr;
    m.frequencyCount = 0;
}

}  // namespace

void symMap_loadBytes(symMap* map, const u8* data, std::size_t len, bool* shortOut)
{
    map->width = u16At(data, len, 0);
    map->height = u16At(data, len, 2);
    std::size_t gridEnd = 4 + std::size_t(map->width) * map->height;
    map->grid.assign(data + std::min<std::size_t>(4, len), data + std::min(gridEnd, len));

    map->warpCount = u16At(data, len, gridEnd);
    std::size_t warpsAt = gridEnd + 2;
    map->warps.clear();
    for (std::size_t i = 0; i < map->warpCount; ++i) {
        std::size_t at = warpsAt + i * WARP_RECORD_SIZE;
        if (at >= len)
            break;
        map->warps.push_back(warpAt(data, len, at));
    }
    if (shortOut)
        *shortOut = len < warpsAt + std::size_t(map->warpCount) * WARP_RECORD_SIZE;
}

int symMap_load(symMap* map, const char* path, bool* shortOut)
{
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return 0;
    // Read section by section, each only as far as its announced size.
    std::vector<u8> bytes;
    readUpTo(f.get(), bytes, 4);
    std::size_t cells = std::size_t(u16At(bytes.data(), bytes.size(), 0)) *
                        u16At(bytes.data(), bytes.size(), 2);
    readUpTo(f.get(), bytes, cells + 2);
    std::size_t warps = u16At(bytes.data(), bytes.size(), 4 + cells);
    readUpTo(f.get(), bytes, warps * WARP_RECORD_SIZE);
    symMap_loadBytes(map, bytes.data(), bytes.size(), shortOut);
    return -1;
}

// 255 outside the grid, and for any coordinate that is not a number: every
// test is written so that a NaN fails it.
int symMap_getElevation(const symMap* map, f32 x, f32 y)
{
    if (!map)
        return 255;
    if (!(x >= 0.0f) || !(y >= 0.0f) || !(x < f32(map->width)) || !(y < f32(map->height)))
        return 255;
    std::size_t i = std::size_t(x);
    std::size_t j = std::size_t(y);
    std::size_t at = j * map->width + i;
    return at < map->grid.size() ? map->grid[at] : 0;
}

// A step is passable when neither end is impassable and the heights differ
// by 2 or less.
int symMap_compareElevation(const symMap* map, f32 x1, f32 y1, f32 x2, f32 y2)
{
    int a = symMap_getElevation(map, x1, y1);
    int b = symMap_getElevation(map, x2, y2);
    if (a == 255 || b == 255)
        return 0;
    return (a - b <= 2 && b - a <= 2) ? -1 : 0;
}

bool game_mapCreate(u32 total)
{
    game_mapDestroy();
    if (total == 0)
        return false;
    symMap* maps = new (std::nothrow) symMap[total]();
    if (!maps)
        return false;
    game_map = maps;
    mapAllocated = total;
    return true;
}

std::string game_mapPath(u32 n) { return "map/" + std::to_string(n) + ".esm"; }

void game_mapLoadAll()
{
    u32 n = std::min(server_mapTotal, mapAllocated);
    for (u32 i = 0; i < n; ++i) {
        symMap_load(&game_map[i], game_mapPath(i).c_str());
    }
}

symMap* game_mapAt(u32 n)
{
    if (!game_map || n >= server_mapTotal || n >= mapAllocated)
        return nullptr;
    return &game_map[n];
}

const std::vector<u32>& game_mapsInUse() { return mapsInUse; }

void game_mapNoteInUse(u32 n)
{
    auto at = std::lower_bound(mapsInUse.begin(), mapsInUse.end(), n);
    if (at == mapsInUse.end() || *at != n)
        mapsInUse.insert(at, n);
}

void game_mapDestroy()
{
    mapsInUse.clear();
    for (u32 i = 0; i < mapAllocated; ++i)
        freeFrequencies(game_map[i]);
    delete[] game_map;
    game_map = nullptr;
    mapAllocated = 0;
}
