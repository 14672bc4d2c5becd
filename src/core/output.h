// Standard output and standard error through queues, each written by a
// worker of its own (core/worker.h), so that a stream nobody reads (a full
// pipe, a terminal stopped with Ctrl+S) holds up only its writer: never the
// network thread, never a job it runs for another thread, never the exit.
// Every line the running server has for the operator leaves this way: the
// console's text on standard output; event lines, start-up lines, the store
// writer's lines and warnings on standard error. Only the service commands,
// which run alone, and a failed ownership check, which ends the process,
// write directly.
#pragma once
#include <cstddef>
#include <cstdio>

#include "platform/format.h"

// Starts the writers; until then (tools, tests, start-up) text is written at
// once by the caller.
void sys_outputStart();

// Queues `len` bytes for standard output. `wait`: waits while 1 MiB is
// already queued (the console thread, whose output must all be shown);
// otherwise, when the queue is that full, the text is dropped and counted,
// and the count is reported on standard error once output moves again.
// Returns false when dropped.
bool sys_outputWrite(const char* data, std::size_t len, bool wait);
// Queues `len` bytes for standard error. Never waits: beyond 1 MiB queued
// the text is dropped, and the count reported once standard error moves.
bool sys_errorWrite(const char* data, std::size_t len);

// Prints to standard output (never waiting), or to standard error.
void sys_print(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);
void sys_printError(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);

// Waits until everything queued for both streams is written, at most
// `timeoutMs` in all (-1: no limit). Returns false when the time ran out
// first.
bool sys_outputFlush(int timeoutMs);
// The same for standard error alone.
bool sys_errorFlush(int timeoutMs);
