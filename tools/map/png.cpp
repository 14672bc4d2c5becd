#include "map/png.h"

#include <png.h>

#include <cstring>

const bool png_available = true;

bool png_writeRgb(const std::string& path, const rgbImage& img, std::string& err)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = img.width;
    image.height = img.height;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, img.pixels.data(), 0, nullptr)) {
        err = image.message;
        return false;
    }
    return true;
}

bool png_readGray(const std::string& path, u32& width, u32& height, std::vector<u8>& out,
                  std::string& err)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        err = image.message;
        return false;
    }
    width = image.width;
    height = image.height;
    if (width > 65535 || height > 65535) {
        png_image_free(&image);
        err = "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
              ", a map has at most 65535 x 65535 cells";
        return false;
    }
    // 16-bit pictures are linear in the simplified interface: read them as
    // such so that no gamma conversion changes a value.
    bool wide = image.format & PNG_FORMAT_FLAG_LINEAR;
    image.format = wide ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
    std::size_t n = std::size_t(width) * height;
    std::vector<u8> raw(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, raw.data(), 0, nullptr)) {
        err = image.message;
        return false;
    }
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        u32 r, g, b, a;
        if (wide) {
            // Linear samples come premultiplied by alpha.
            u16 px[4];
            std::memcpy(px, &raw[i * 8], 8);
            a = px[3];
            auto to8 = [a](u32 v) { return a ? (u64(v) * 65535 / a * 255 + 32767) / 65535 : 0; };
            r = u32(to8(px[0])), g = u32(to8(px[1])), b = u32(to8(px[2]));
        } else {
            r = raw[i * 4], g = raw[i * 4 + 1], b = raw[i * 4 + 2], a = raw[i * 4 + 3];
        }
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
