// A picture of a map: elevation as a gray, the elevations the map uses evenly
// spaced from dark (its lowest) to light (its highest), impassable cells black and warps
// blue as the status page draws them; or, absolute, the gray value is the
// elevation, the same in every map (impassable 255 white). Steps that block a
// blast are dark lines, warps outlined and labelled with their target map; or
// only the absolute grays, one pixel a cell, which build-png reads back.
#pragma once
#include "map/png.h"
#include "map/textmap.h"

// Colours of the picture, for the documentation and the tests.
const u8 RENDER_WARP[3] = {40, 110, 255};  // outline and label of a warp, as on the page
const u8 RENDER_INERT[3] = {255, 140, 0};  // outline and label of an inert record
const u8 RENDER_WALL[3] = {0, 0, 0};       // impassable (255), as on the page
const u8 RENDER_STEP[3] = {96, 48, 0};     // edge between cells more than 2 apart

const u8 RENDER_LEGEND_BACK[3] = {200, 220, 255};  // the legend strip
const u8 RENDER_LEGEND_TEXT[3] = {0, 0, 128};      // its numbers
constexpr u32 RENDER_SWATCH = 32;                  // a legend entry is this wide and tall

enum class renderStyle {
    overlays,  // grays, steps and warps
    legend,    // the same, and below it a swatch and the number of every elevation
    plain,     // only the grays
};

// Each cell becomes `scale` x `scale` pixels. `absolute`: the gray value is
// the elevation (plain is always absolute).
rgbImage map_render(const mapData& m, u32 scale, renderStyle style = renderStyle::overlays, bool absolute = false);
