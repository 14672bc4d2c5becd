// Threads of the process, randomness and the terminal.
#pragma once
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/format.h"
#include "platform/types.h"

// Fills `len` bytes from the system's CSPRNG. Returns false only when the
// system cannot supply them.
bool sys_random(void* out, std::size_t len);

// Asks the scheduler to run the calling thread soon after it wakes, ahead
// of threads doing bulk work on the same core (Linux: a short time slice;
// Windows: a priority above normal). Best effort: false when not granted.
bool sys_threadPreferPromptWakeup();

// Asks the scheduler to let the calling thread, which does bulk work, give
// way to the process's other threads when they wake (Linux: a nice value
// `steps` above the main thread's, for good, also when the caller was made
// by a thread that already gave way). Windows leaves the thread as it is
// (its priorities are strict: a thread below normal would wait for every
// other thread of the machine) and returns false, as does a refusal.
bool sys_threadYieldToOthers(int steps);

// Lets a thread that is ready to run on the caller's core run first, if
// there is one, and returns at once otherwise. A thread that works in bulk
// calls it between its pieces, so a woken thread the scheduler left waiting
// behind it (on Linux one that ran a while before it slept) waits for one
// piece rather than for a whole time slice.
void sys_threadLetOthersRun();

// Ends the process at once with `status`, as _Exit does: no exit handlers,
// and no flush of buffered output, so a standard output that nobody reads
// cannot hold the process (on Windows the C runtime flushes its streams while
// the process ends, unless it is ended this way).
[[noreturn]] void sys_exitNow(int status);

// How many cores the process may run on at once: the processors it may be
// scheduled on (its affinity, as `taskset` sets it), fewer when a CPU limit
// of the process's control group (Linux) or job (Windows) allows less time;
// at least 1. Read from the system at each call.
unsigned sys_usableCores();
// The cores a control group's `cpu.max` line ("quota period", or "max
// period" for no limit) allows, rounded up; 0 when it sets no limit or
// cannot be read.
unsigned sys_coresOfCpuMax(const char* line);

// Names the calling thread for the system's tools (top -H, ps -L, a
// debugger); at most 15 characters are kept. Best effort.
void sys_threadName(const char* name);

// Waits for a line on standard input; when standard input is closed or at end
// of file, waits one second instead, so a retry loop never spins.
void sys_pause();

// Clears the terminal with the ANSI sequence (a Windows console is set up to
// understand it by sys_outputInit).
void sys_cls(std::FILE* out);

// Sets up standard output for a supervisor or a terminal reading it: line
// buffered on POSIX; on Windows buffered, with ANSI sequences on in a
// console.
void sys_outputInit();
