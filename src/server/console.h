// The administrator console: one command line at a time, each run on the
// world's owner (core/owner.h).
#pragma once
#include <cstdio>
#include <string>

// The lists of the console's commands; with `escape` (output to a
// terminal), names show control bytes as \xNN.
void user_listAll(std::FILE* out, bool escape);
void user_listOnline(std::FILE* out, bool escape);
void user_listBanned(std::FILE* out, bool escape);

// Runs one line (at most 255 characters are used) and writes what the console
// prints to `out`. The command runs as a job on the world's owner (at once
// on the owner itself); "save" runs on the caller and waits for the writer.
// A user word names the first-created user of that exact name, else, as
// "#N", the user with uid N. With `escape`, names in listings show their
// control bytes as \xNN. `note`, when given, gets what the command confirms
// for standard error ("setExp alice (uid 3): exp 500", "saved 12 accounts to
// ..."; a failure begins with "error: "), or nothing.
void console_execute(const char* line, std::FILE* out, bool escape = false, std::string* note = nullptr);

// The prompt-and-read loop on standard input; returns at end of input.
void console_loop();
