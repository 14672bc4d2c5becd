// Threads of the process, the shared lock, randomness and the terminal.
#pragma once
#include <cstdio>
#include <mutex>

#include "platform/types.h"

// The re-entrant lock shared by the console thread and the network thread.
using sys_lock = std::recursive_mutex;
using sys_lockGuard = std::lock_guard<std::recursive_mutex>;

// Fills `len` bytes from the kernel's CSPRNG. Returns false only when the
// kernel cannot supply them.
bool sys_random(void* out, std::size_t len);

// Waits for a line on standard input; when standard input is closed or at end
// of file, waits one second instead, so a retry loop never spins.
void sys_pause();

// Clears the terminal with the ANSI sequence.
void sys_cls(std::FILE* out);

// Prints a line and flushes, so a supervisor reading a pipe sees it at once.
void sys_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
