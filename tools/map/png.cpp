/*
 * Turns RGB pixels into PNG bytes and PNG bytes into one gray byte a pixel, with whole files held
 * in memory on both paths. Writing encodes first and opens the file only if that gave bytes;
 * reading loads the file, checks its header and size, then decodes and tests every pixel. Failures
 * come back as false with a message, except from the encoder, which returns an empty vector.
 */
#include "map/png.h"

#include <climits>
#include <cstring>
#include <memory>

#include "common/cli.h"

// Only the PNG parts, from memory: the files are read and written by the
// tools' own calls, which take any path on every platform.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
// Sides of 65536 up to this limit still pass stb's header check, so png_decodeGray can refuse them
// with a message that names the size.
#define STBI_MAX_DIMENSIONS (1 << 24)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

std::vector<u8> png_encodeRgb(const rgbImage& img)
{
    std::vector<u8> out;
    // stb passes back `&out` as `ctx`; the lambda captures nothing, so it converts to the plain
    // function pointer stb takes.
    auto append = [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<u8>*>(ctx);
        v->insert(v->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
    };
    // The row stride, width * 3, is passed as an int, hence the tighter limit on the width.
    if (img.width == 0 || img.height == 0 || img.width > INT_MAX / 3 || img.height > INT_MAX)
        return out;
    if (!stbi_write_png_to_func(append, &out, int(img.width), int(img.height), 3, img.pixels.data(),
                                int(img.width * 3)))
        out.clear();
    return out;
}

bool png_writeRgb(const std::string& path, const rgbImage& img, std::string& err)
{
    std::vector<u8> file = png_encodeRgb(img);
    if (file.empty()) {
        err = "the picture could not be encoded";
        return false;
    }
    return tool_writeFile(path, file, err);
}

bool png_decodeGray(const std::vector<u8>& file, u32& width, u32& height, std::vector<u8>& out,
                    std::string& err)
{
    if (file.size() > INT_MAX) {
        err = "the file is too large";
        return false;
    }
    int w = 0, h = 0, channels = 0;
    const auto* data = file.data();
    int len = int(file.size());
    // Reads only the header, so an oversized picture is refused before its pixels are allocated.
    if (!stbi_info_from_memory(data, len, &w, &h, &channels)) {
        err = std::string("not a PNG picture we can read (") + stbi_failure_reason() + ")";
        return false;
    }
    width = u32(w);
    height = u32(h);
    if (width > 65535 || height > 65535) {
        err = "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
              ", a map has at most 65535 x 65535 cells";
        return false;
    }
    // Sixteen-bit samples are rounded to the nearest eight-bit value.
    bool wide = stbi_is_16_bit_from_memory(data, len);
    // Four channels are requested whatever the file holds, so the loop below handles one layout
    // per sample size. The deleter frees the buffer on every return.
    std::unique_ptr<void, void (*)(void*)> raw(
        wide ? static_cast<void*>(stbi_load_16_from_memory(data, len, &w, &h, &channels, 4))
             : static_cast<void*>(stbi_load_from_memory(data, len, &w, &h, &channels, 4)),
        stbi_image_free);
    if (!raw) {
        err = std::string("the picture cannot be decoded (") + stbi_failure_reason() + ")";
        return false;
    }
    std::size_t n = std::size_t(width) * height;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        u32 r, g, b, a;
        if (wide) {
            const auto* px = static_cast<const u16*>(raw.get()) + i * 4;
            // Adding half the divisor rounds to nearest: 32768 gives 8388607 / 65535 = 128. Alpha
            // is not rounded, so 100 does not become 0.
            auto to8 = [](u32 v) { return (v * 255 + 32767) / 65535; };
            r = to8(px[0]), g = to8(px[1]), b = to8(px[2]), a = px[3];
        } else {
            const auto* px = static_cast<const u8*>(raw.get()) + i * 4;
            r = px[0], g = px[1], b = px[2], a = px[3];
        }
        // Tested before the gray check, so a transparent pixel may have any colour.
        if (a == 0) {
            out[i] = 255;
            continue;
        }
        if (r != g || g != b) {
            err = "pixel (" + std::to_string(i % width) + ", " + std::to_string(i / width) +
                  ") is not gray; the picture must be grayscale";
            return false;
        }
        out[i] = u8(r);
    }
    return true;
}

bool png_readGray(const std::string& path, u32& width, u32& height, std::vector<u8>& out,
                  std::string& err)
{
    std::vector<u8> file;
    if (!tool_readFile(path, file, err))
        return false;
    return png_decodeGray(file, width, height, out, err);
}
