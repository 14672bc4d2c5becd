// Start-up and shutdown lines for the operator on standard error, each
// "tarnwick-server: ..." (report_line in core/events.h): what was loaded and
// what was saved at exit. Standard output keeps only the console's own text.
#pragma once
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "core/events.h"
#include "platform/types.h"

// After server.dat is read: a line when there is none (the defaults serve)
// or when it is shorter than its 10 bytes (the fields it lacks keep theirs).
void report_config(const char* path);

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

// The exit save: how many accounts, and the file.
void report_saved(bool ok);
// A save the operator asked for, for the console's confirmation: "saved N
// accounts to FILE", or, beginning with "error: ", why it failed.
std::string report_saveNote(bool ok);
