// The administrator console: one command line at a time, each under `cs`.
#pragma once
#include <cstdio>

void user_listAll(std::FILE* out);
void user_listOnline(std::FILE* out);
void user_listBanned(std::FILE* out);

// Runs one line (at most 255 characters are used) and writes what the console
// prints to `out`. Takes `cs` unless the line has no word.
void console_execute(const char* line, std::FILE* out);

// The prompt-and-read loop on standard input; returns at end of input.
void console_loop();
