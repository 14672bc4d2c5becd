// Start-up and shutdown lines for the operator on standard error, each
// "tarnwick-server: ...": what was loaded, where the server listens, what
// was saved at exit. Standard output keeps only the console's own text.
#pragma once
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/types.h"

void report_line(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);

// After the maps are loaded: how many, which files are missing, and a
// warning for each file that is short, has bytes after its warps, has no
// cells or warps that lead nowhere.
void report_maps();
// The warnings for one loaded map whose file is `fileSize` bytes long.
std::vector<std::string> report_mapProblems(const struct symMap& map, std::uintmax_t fileSize, u32 mapTotal);

// After the accounts are loaded: how many, from where, how many records had
// a wrong marker. A file with such records is first copied aside
// (server.db.corrupt-<date>), so the first save cannot replace the only
// copy of what it held.
void report_accounts();

// Once the socket is bound: the address and the port.
void report_listening(u32 ipNetOrder, u16 port);
// A bind that failed: the address, the port and the system's reason.
void report_bindFailed(u32 ipNetOrder, u16 port, const std::string& reason);
// The exit save: how many accounts, and the file.
void report_saved(bool ok);

// "1 map", "2 maps".
std::string report_count(std::uintmax_t n, const char* one, const char* many);
