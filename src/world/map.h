// Maps: an elevation grid (255 is impassable, as is everything outside it)
// and a table of warps, loaded once from map/<n>.esm.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct frequency;

struct warp {
    i32 kind;      // WARP_KIND fires, anything else is inert
    u16 tileX;
    u16 tileY;
    u32 targetMap;
    f32 targetX;
    f32 targetY;
};

struct symMap {
    u16 width;
    u16 height;
    std::vector<u8> grid;     // width * height bytes, row 0 first; a short
                              // file leaves it shorter: the missing cells read 0
    u16 warpCount;
    std::vector<warp> warps;  // warpCount records, file order; a short file
                              // leaves it shorter: the missing records are inert
    i32 frequencyCount;
    frequency* frequencyHead;
    frequency* frequencyTail;
    // Where the search for a free seat starts: every frequency before it is
    // full (nullptr: start at the head).
    frequency* frequencySearch;
};

constexpr int WARP_RECORD_SIZE = 20;
// The kind of a warp record that moves a user; records of any other kind
// are inert.
constexpr i32 WARP_KIND = 1;

extern symMap* game_map;  // server_mapTotal records

// Returns -1 once the file is open, 0 when it cannot be opened. Cells and
// warps the file announces but does not hold read as 0. `shortOut`, when
// given, is set to true when the file ended early.
int symMap_load(symMap* map, const char* path, bool* shortOut = nullptr);
// Same, from bytes in memory (fuzzing, tools).
void symMap_loadBytes(symMap* map, const u8* data, std::size_t len, bool* shortOut = nullptr);
int symMap_getElevation(const symMap* map, f32 x, f32 y);
int symMap_compareElevation(const symMap* map, f32 x1, f32 y1, f32 x2, f32 y2);

// Allocates and zero-fills game_map with `total` records. Returns false when
// that is impossible (total 0 or too large).
bool game_mapCreate(u32 total);
// "map/<n>.esm": the file of map `n`.
std::string game_mapPath(u32 n);
// Loads map/<n>.esm for every map number.
void game_mapLoadAll();
// The record of map `n`, or nullptr when `n` is not below server_mapTotal or
// the array was never created that large.
symMap* game_mapAt(u32 n);
// Frees the maps (game_mapCreate does so first).
void game_mapDestroy();
// The numbers of the maps that have at least one frequency, ascending, so a
// pass visits only those however large the map total.
const std::vector<u32>& game_mapsInUse();
// Enters map `n` into that list when its first frequency is made.
void game_mapNoteInUse(u32 n);
