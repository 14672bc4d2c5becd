// The status page's files (HTML, CSS, JavaScript), built into the binary from
// src/server/web so the server needs nothing beside it to serve the page.
#pragma once
#include <cstddef>
#include <string>

struct web_asset {
    const char* name;  // file name, no directories
    const unsigned char* data;
    std::size_t size;
};

extern const web_asset web_assets[];
extern const std::size_t web_assetCount;
