// PNG pictures in a build without libpng (the Windows build): render and
// build-png report that they are left out.
#include "map/png.h"

const bool png_available = false;

namespace {
const char* const missing = "PNG pictures are not part of this build (it has no libpng)";
}

bool png_writeRgb(const std::string&, const rgbImage&, std::string& err)
{
    err = missing;
    return false;
}

bool png_readGray(const std::string&, u32&, u32&, std::vector<u8>&, std::string& err)
{
    err = missing;
    return false;
}
