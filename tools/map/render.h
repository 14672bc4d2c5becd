// A picture of a map: elevation as shading, impassable cells black, steps
// that block a blast as dark lines, warps outlined and labelled with their
// target map.
#pragma once
#include "map/png.h"
#include "map/textmap.h"

// Colours of the picture, for the documentation and the tests.
constexpr u8 RENDER_LOW = 80;    // gray level of the lowest passable cell
constexpr u8 RENDER_FLAT = 160;  // gray level when every passable cell is as high
const u8 RENDER_WARP[3] = {255, 0, 0};     // outline and label of a warp
const u8 RENDER_INERT[3] = {0, 96, 255};   // outline and label of an inert record
const u8 RENDER_STEP[3] = {96, 48, 0};     // edge between cells more than 2 apart

// Each cell becomes `scale` x `scale` pixels.
rgbImage map_render(const mapData& m, u32 scale);
