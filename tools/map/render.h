// A picture of a map: elevation as an absolute gray (gray value =
// elevation, the same in every map; impassable 255 is white), steps that
// block a blast as dark lines, warps outlined and labelled with their target
// map; or only the grays, one pixel a cell, which build-png reads back.
#pragma once
#include "map/png.h"
#include "map/textmap.h"

// Colours of the picture, for the documentation and the tests.
const u8 RENDER_WARP[3] = {255, 0, 0};     // outline and label of a warp
const u8 RENDER_INERT[3] = {0, 96, 255};   // outline and label of an inert record
const u8 RENDER_STEP[3] = {96, 48, 0};     // edge between cells more than 2 apart

const u8 RENDER_LEGEND_BACK[3] = {200, 220, 255};  // the legend strip
const u8 RENDER_LEGEND_TEXT[3] = {0, 0, 128};      // its numbers
constexpr u32 RENDER_SWATCH = 32;                  // a legend entry is this wide and tall

enum class renderStyle {
    overlays,  // grays, steps and warps
    legend,    // the same, and below it a swatch and the number of every elevation
    plain,     // only the grays
};

// Each cell becomes `scale` x `scale` pixels.
rgbImage map_render(const mapData& m, u32 scale, renderStyle style = renderStyle::overlays);
