// The operator's console over a Unix domain socket in the working directory,
// for a server that runs with no terminal. Each connection sends command
// lines; after each line it reads exactly what the console would print,
// followed by one NUL byte that marks the end of the command's output.
#pragma once
#include "platform/types.h"

// A connection that sends this line first gets, after each reply's NUL, the
// console's hint for the line (empty when there is none) and a second NUL,
// so that a client shows the hints of this server, not its own guess.
constexpr const char* ADMIN_HINTS_LINE = "\x01hints";
// A client showing the replies on a terminal sends this line: the names in
// later replies have their control bytes escaped, as on the server's own
// terminal. It is answered as a command with no output (an older server
// answers it as an unknown command).
constexpr const char* ADMIN_TERMINAL_LINE = "\x01terminal";

constexpr int ADMIN_CLIENTS = 8;              // connections served at once
constexpr u32 ADMIN_IDLE_TIMEOUT = 600000;    // ms without traffic before a connection is closed

// Creates the socket (mode 0600; a stale one is replaced). Call while the
// process has one thread, as it sets the umask for the bind. Returns false,
// with one line on standard output, when it cannot.
bool admin_open(const char* path);
// True where the network loop can serve the socket (its wait takes local
// sockets beside the UDP socket); elsewhere it has a thread of its own.
bool admin_canAttach();
// Makes the socket and its connections file events of the running loop (on
// the loop: post it there): commands start on the loop and are answered
// without waiting, the idle time-out is one of the loop's timers.
void admin_attach();
// Serves connections until the process ends (the body of its own thread).
void admin_serve();
// One round of serving: waits up to `waitMs` (-1: until something happens)
// for traffic, then serves what came. False when waiting failed for good.
bool admin_serveStep(int waitMs);
// Removes the socket file.
void admin_close();
