// Stop requests from outside the process: SIGINT, SIGTERM and SIGHUP on
// POSIX; Ctrl+C, Ctrl+Break and closing the console window on Windows.
#pragma once

// Routes every stop request to `onStop`, which runs on a thread of its own
// (never inside a signal handler), once, for the first request; a later one
// is noted on standard error and changes nothing, so the work that the first
// began (the exit save) ends whole and then the process. Writes to a closed
// pipe or socket fail with an error instead of ending the process.
// Call while the process has one thread: POSIX blocks the signals in every
// thread created after it.
void sys_stopInstall(void (*onStop)());
