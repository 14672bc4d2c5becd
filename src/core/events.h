// Lines for the operator on standard error: timestamped events (registrations,
// logins, time-outs, kicks, bans) and the start-up and shutdown lines
// ("tarnwick-server: ..."). The network loop may write them: a line is only queued
// there, and a thread of its own writes it, so no output is done under the
// lock and a slow terminal never holds up the network thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/format.h"
#include "platform/types.h"

// Events are written only once enabled (the server enables them unless
// --quiet); tests and tools stay silent. Warnings are written while
// `warnings` is set, with or without the events.
void event_enable(bool on, bool warnings = true);
bool event_enabled();

// Queues "<UTC time> <text>" (printf format). Lines of one kind (the first
// word of `fmt`) beyond 20 in 10 s are not written but counted, and the
// count goes out in one line at the end of those 10 s:
// "<time> login: 908232 more lines in 10 s, not shown".
void event_note(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);
// The same for a warning an operator must see even with --quiet (a lockout,
// a listener that could not be opened): standard error, never standard
// output, whatever a remote client does.
void event_warning(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);
// Writes the counts of the lines held back in windows that have not ended
// yet, as their fold lines (at exit, where no later line or wake comes).
void event_writeHeldBack();
// Waits up to `ms` until every queued line is written; checks that the
// caller is not the running network loop.
void event_flush(int ms = 1000);

// Text up to its first NUL (at most `max` bytes), bytes outside printable
// ASCII and the backslash written as \xNN.
std::string event_escape(const u8* text, std::size_t max);
// "127.0.0.1:40312" of an address kept as in a user's `addr`.
std::string event_addrText(u32 ipNetOrder, u16 port);

// "2026-12-22T19:10:03Z" for the seconds since 1970 (UTC).
std::string event_timeText(i64 unixSeconds);
// The same for the current time, and "20261222-191003" for file names.
std::string event_now();
std::string event_nowForFileName();

// "tarnwick-server: <text>" (printf format), a start-up or shutdown line.
void report_line(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);

// Once the socket is bound: the address and the port.
void report_listening(u32 ipNetOrder, u16 port);
// A bind that failed: the address, the port and the system's reason.
void report_bindFailed(u32 ipNetOrder, u16 port, const std::string& reason);

// "1 map", "2 maps".
std::string report_count(std::uintmax_t n, const char* one, const char* many);
