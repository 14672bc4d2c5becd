// The operator's console over a Unix domain socket in the working directory,
// for a server that runs with no terminal. Each connection sends command
// lines; after each line it reads exactly what the console would print,
// followed by one NUL byte that marks the end of the command's output.
#pragma once

// Creates the socket (mode 0600; a stale one is replaced). Call while the
// process has one thread, as it sets the umask for the bind. Returns false,
// with one line on standard output, when it cannot.
bool admin_open(const char* path);
// Serves connections until the process ends (the body of its own thread).
void admin_serve();
// Removes the socket file.
void admin_close();
