#include "map/render.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Digits 0-9, 3 x 5, one row a byte, bit 2 the left column.
const u8 digitFont[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

struct canvas {
    rgbImage& img;
    void fill(u32 x0, u32 y0, u32 w, u32 h, const u8 c[3])
    {
        for (u32 y = y0; y < y0 + h && y < img.height; ++y)
            for (u32 x = x0; x < x0 + w && x < img.width; ++x)
                std::copy(c, c + 3, &img.pixels[(std::size_t(y) * img.width + x) * 3]);
    }
};

bool blocks(int a, int b) { return a != 255 && b != 255 && (a - b > 2 || b - a > 2); }

// `text` in the digit font at (x, y), `unit` pixels a dot.
void drawDigits(canvas& cv, const std::string& text, u32 x, u32 y, u32 unit, const u8 c[3])
{
    for (std::size_t k = 0; k < text.size(); ++k)
        for (u32 row = 0; row < 5; ++row)
            for (u32 col = 0; col < 3; ++col)
                if (digitFont[text[k] - '0'][row] & (4 >> col))
                    cv.fill(x + (u32(k) * 4 + col) * unit, y + row * unit, unit, unit, c);
}

// The colours of each elevation: absolute, the gray value is the
// elevation; otherwise as the status page shades them (its app.js, groundOf):
// low ground dark, every step up lighter, the steps near the bottom counting
// most, a touch of green; walls RENDER_WALL. The page's tests compare the two.
struct shades {
    u8 rgb[256][3];
    shades(bool absolute)
    {
        for (int e = 0; e < 256; ++e) {
            if (absolute) {
                rgb[e][0] = rgb[e][1] = rgb[e][2] = u8(e);
            } else if (e == 255) {
                std::copy(RENDER_WALL, RENDER_WALL + 3, rgb[e]);
            } else {
                const int v = 60 + int(std::lround(190 * (1 - 1 / (1 + e / 4.0))));
                rgb[e][0] = rgb[e][2] = u8(v - 10);
                rgb[e][1] = u8(v);
            }
        }
    }
};

// One swatch per elevation that the map uses, in rows below the map: the
// shade on top, the elevation's number under it.
void drawLegend(canvas& cv, const std::vector<int>& used, u32 top, u32 perRow, const shades& sh)
{
    cv.fill(0, top, cv.img.width, cv.img.height - top, RENDER_LEGEND_BACK);
    for (std::size_t k = 0; k < used.size(); ++k) {
        u32 x = u32(k % perRow) * RENDER_SWATCH, y = top + u32(k / perRow) * RENDER_SWATCH;
        cv.fill(x + 2, y + 2, RENDER_SWATCH - 4, RENDER_SWATCH / 2 - 2, sh.rgb[used[k]]);
        std::string label = std::to_string(used[k]);
        drawDigits(cv, label, x + (RENDER_SWATCH - (4 * u32(label.size()) - 1) * 2) / 2, y + RENDER_SWATCH / 2 + 3, 2,
                   RENDER_LEGEND_TEXT);
    }
}

void drawWarp(canvas& cv, const warp& w, u32 scale)
{
    const u8* c = w.kind == 1 ? RENDER_WARP : RENDER_INERT;
    u32 x0 = u32(w.tileX) * scale, y0 = u32(w.tileY) * scale;
    u32 b = std::max(1u, scale / 8);
    cv.fill(x0, y0, scale, b, c);
    cv.fill(x0, y0 + scale - b, scale, b, c);
    cv.fill(x0, y0, b, scale, c);
    cv.fill(x0 + scale - b, y0, b, scale, c);

    // The target map's number, as large as fits inside the outline.
    std::string label = std::to_string(w.targetMap);
    u32 textW = 4 * u32(label.size()) - 1, room = scale > 2 * b + 2 ? scale - 2 * b - 2 : 0;
    u32 unit = std::min(room / textW, room / 5);
    if (unit == 0)
        return;
    drawDigits(cv, label, x0 + (scale - textW * unit) / 2, y0 + (scale - 5 * unit) / 2, unit, c);
}

}  // namespace

rgbImage map_render(const mapData& m, u32 scale, renderStyle style, bool absolute)
{
    const shades sh(absolute || style == renderStyle::plain);
    std::vector<int> used;
    if (style == renderStyle::legend) {
        bool seen[256] = {};
        for (u8 e : m.grid)
            seen[e] = true;
        for (int e = 0; e < 256; ++e)
            if (seen[e])
                used.push_back(e);
    }
    rgbImage img;
    img.width = u32(m.width) * scale;
    img.height = u32(m.height) * scale;
    const u32 mapHeight = img.height;
    u32 perRow = 1;
    if (!used.empty()) {
        img.width = std::max(img.width, std::min<u32>(u32(used.size()), 8) * RENDER_SWATCH);
        perRow = std::max(1u, img.width / RENDER_SWATCH);
        img.height += u32((used.size() + perRow - 1) / perRow) * RENDER_SWATCH;
    }
    img.pixels.assign(std::size_t(img.width) * img.height * 3, 0);
    canvas cv{img};

    auto at = [&](u32 i, u32 j) { return int(m.grid[std::size_t(j) * m.width + i]); };
    for (u32 j = 0; j < m.height; ++j)
        for (u32 i = 0; i < m.width; ++i) {
            cv.fill(i * scale, j * scale, scale, scale, sh.rgb[at(i, j)]);
        }
    if (!used.empty())
        drawLegend(cv, used, mapHeight, perRow, sh);
    if (style == renderStyle::plain)
        return img;
    if (scale >= 4)
        for (u32 j = 0; j < m.height; ++j)
            for (u32 i = 0; i < m.width; ++i) {
                if (i > 0 && blocks(at(i - 1, j), at(i, j)))
                    cv.fill(i * scale, j * scale, 1, scale, RENDER_STEP);
                if (j > 0 && blocks(at(i, j - 1), at(i, j)))
                    cv.fill(i * scale, j * scale, scale, 1, RENDER_STEP);
            }
    for (const warp& w : m.warps)
        if (w.tileX < m.width && w.tileY < m.height)
            drawWarp(cv, w, scale);
    return img;
}
