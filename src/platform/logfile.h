// A log file rotated by size: once a write would take it past its limit, the
// file is renamed to PATH.1 (PATH.1 to PATH.2 and so on, the oldest dropped)
// and a new one is begun. A write is never split between two files.
#pragma once
#include <cstddef>
#include <string>

#include "platform/file.h"
#include "platform/types.h"

struct sys_logFile {
    std::string path;
    u64 limit = 0;  // bytes in one file
    int keep = 0;   // older files kept beside it
    u64 size = 0;   // bytes in the open file
    sys_file file;
};

// Opens `path` for appending (created private to the user when missing) and
// takes its present size into account. Returns 0 or an error, as file.h.
int sys_logOpen(sys_logFile& log, const std::string& path, u64 limit, int keep);
// Appends `len` bytes, rotating first when they would not fit.
int sys_logWrite(sys_logFile& log, const char* data, std::size_t len);
void sys_logClose(sys_logFile& log);
