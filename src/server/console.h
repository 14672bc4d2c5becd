// The administrator console: one command line at a time, each run on the
// world's owner (core/owner.h).
#pragma once
#include <cstdio>
#include <functional>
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

// A piece of the output of a command started with console_start: `text`,
// and when `last`, what the command confirms (`note`, as console_execute's);
// before the last, `next` asks for the next piece, which comes as a job of
// its own, so a reader that is slow to take the output is given no more
// than a piece ahead. `failed`: no memory for the output, nothing ran.
struct console_piece {
    std::string text;
    bool last = true;
    bool failed = false;
    std::string note;
    std::function<void()> next;
};
using console_reply = std::function<void(console_piece& piece)>;
// Starts one line on the running loop (the world's owner) without waiting:
// `reply` gets its output on the loop, at once for most commands, from a job
// posted back by the store's writer for "save", a slice a piece for the
// lists of users.
void console_start(const char* line, bool escape, console_reply reply);

// The prompt-and-read loop on standard input; returns at end of input.
void console_loop();
