// The text form of a map that an operator edits, and the map file bytes.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"
#include "world/map.h"

struct mapData {
    u16 width = 0;
    u16 height = 0;
    std::vector<u8> grid;     // width * height bytes, row 0 first
    std::vector<warp> warps;  // file order
};

// Parses the text form. On failure returns false with `err` holding
// "line N: what is wrong".
bool textMap_parse(const std::string& text, mapData& out, std::string& err);
// Parses only warp lines (and comments and blank lines), for build-png.
bool textMap_parseWarps(const std::string& text, std::vector<warp>& out, std::string& err);
// The map in its text form, which textMap_parse reads back to the same map.
std::string textMap_format(const mapData& m);

// The bytes of the map file.
std::vector<u8> map_encode(const mapData& m);
// Checks what `build` refuses: warp tiles outside the grid, targets at or
// beyond `mapTotal` (0: not checked). Returns false with `err`.
bool map_validate(const mapData& m, u32 mapTotal, std::string& err);

// The default elevation character set: '0'-'9' 0 to 9, 'a'-'z' 10 to 35,
// 'A'-'Z' 36 to 61, '#' 255. Returns -1 for a character outside it.
int textMap_defaultValue(char c);
