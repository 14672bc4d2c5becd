// PNG files through the header-only stb encoder and decoder, the same code
// on every platform, so that a picture is the same bytes wherever it is made.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct rgbImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;  // 3 bytes a pixel, rows from the top
};

// The PNG file of an image (deflated, the filter of each row chosen by its
// contents).
std::vector<u8> png_encodeRgb(const rgbImage& img);
bool png_writeRgb(const std::string& path, const rgbImage& img, std::string& err);

// Reads a grayscale picture as one byte a pixel. Colour pictures are taken
// only when every pixel is gray (red, green and blue equal); a fully
// transparent pixel reads as 255.
bool png_decodeGray(const std::vector<u8>& file, u32& width, u32& height, std::vector<u8>& out,
                    std::string& err);
bool png_readGray(const std::string& path, u32& width, u32& height, std::vector<u8>& out,
                  std::string& err);
