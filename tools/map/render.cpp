#include "map/render.h"

#include <algorithm>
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

u8 shade(int e, int lo, int hi)
{
    if (hi == lo)
        return RENDER_FLAT;
    return u8(RENDER_LOW + (e - lo) * (255 - RENDER_LOW) / (hi - lo));
}

bool blocks(int a, int b) { return a != 255 && b != 255 && (a - b > 2 || b - a > 2); }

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
    u32 lx = x0 + (scale - textW * unit) / 2, ly = y0 + (scale - 5 * unit) / 2;
    for (std::size_t k = 0; k < label.size(); ++k)
        for (u32 row = 0; row < 5; ++row)
            for (u32 col = 0; col < 3; ++col)
                if (digitFont[label[k] - '0'][row] & (4 >> col))
                    cv.fill(lx + (u32(k) * 4 + col) * unit, ly + row * unit, unit, unit, c);
}

}  // namespace

rgbImage map_render(const mapData& m, u32 scale)
{
    rgbImage img;
    img.width = u32(m.width) * scale;
    img.height = u32(m.height) * scale;
    img.pixels.assign(std::size_t(img.width) * img.height * 3, 0);
    canvas cv{img};

    int lo = 255, hi = 0;
    for (u8 e : m.grid)
        if (e != 255) {
            lo = std::min<int>(lo, e);
            hi = std::max<int>(hi, e);
        }
    auto at = [&](u32 i, u32 j) { return int(m.grid[std::size_t(j) * m.width + i]); };
    for (u32 j = 0; j < m.height; ++j)
        for (u32 i = 0; i < m.width; ++i) {
            int e = at(i, j);
            if (e == 255)
                continue;  // black already
            u8 g = shade(e, lo, hi);
            const u8 c[3] = {g, g, g};
            cv.fill(i * scale, j * scale, scale, scale, c);
        }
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
