// Standard output through a queue that a thread of its own writes, so that
// a standard output nobody reads (a full pipe, a terminal stopped with
// Ctrl+S) holds up only that thread: never the network thread, never a
// thread that holds `cs`, never the exit.
#pragma once
#include <cstddef>

// Starts the writer thread; until then (tools, tests) output is written at
// once by the caller.
void sys_outputStart();

// Queues `len` bytes. `wait`: waits while 1 MiB is already queued (the
// console thread, whose output must all be shown); otherwise, when the queue
// is that full, the text is dropped and counted, and the count is reported
// on standard error once output moves again. Returns false when dropped.
bool sys_outputWrite(const char* data, std::size_t len, bool wait);

// Waits until everything queued is written, at most `timeoutMs` (-1: no
// limit). Returns false when the time ran out first.
bool sys_outputFlush(int timeoutMs);
