// Stop requests from outside the process: SIGINT, SIGTERM and SIGHUP on
// POSIX; Ctrl+C, Ctrl+Break and closing the console window on Windows.
#pragma once

// Blocks the stop requests in the calling thread and in every thread it
// starts afterwards (POSIX), so that they reach only the thread that takes
// them; writes to a closed pipe or socket fail with an error instead of
// ending the process. Call while the process has one thread.
void sys_stopBlock();
// Takes every stop request from here on: `onStop` runs once, for the first,
// on the taking thread (never inside a signal handler); a later one is noted
// on standard error and changes nothing, so the work that the first began
// (the exit save) ends whole and then the process. POSIX: the calling thread
// waits for the signals and never returns (run it on a worker of its own,
// core/worker.h: worker_takeStops). Windows: the system calls a handler on a
// thread of its own, and this returns at once.
void sys_stopTake(void (*onStop)());
