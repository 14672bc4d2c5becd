// PNG files through libpng's simplified interface.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct rgbImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;  // 3 bytes a pixel, rows from the top
};

// False in a build without libpng: the functions below then fail with a
// line that says so.
extern const bool png_available;

bool png_writeRgb(const std::string& path, const rgbImage& img, std::string& err);

// Reads a grayscale picture as one byte a pixel. Colour pictures are taken
// only when every pixel is gray (red, green and blue equal); a fully
// transparent pixel reads as 255.
bool png_readGray(const std::string& path, u32& width, u32& height, std::vector<u8>& out,
                  std::string& err);
