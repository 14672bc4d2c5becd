// A stdio stream that writes into memory, for output that is sent elsewhere
// (the admin socket's replies).
#pragma once
#include <cstdio>
#include <string>

struct sys_memFile {
    std::FILE* f = nullptr;
    char* text = nullptr;  // the POSIX side's buffer
    std::size_t size = 0;
};

// Opens the stream. Returns false when it cannot.
bool sys_memOpen(sys_memFile& m);
// Closes the stream and returns everything written to it.
std::string sys_memClose(sys_memFile& m);
