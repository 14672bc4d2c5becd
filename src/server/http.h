// The optional, read-only HTTP endpoint: /metrics (Prometheus), the status
// page at / and its JSON under /api/. Off unless asked for; built only where
// the HTTP library is.
#pragma once
#include <string>

#include "platform/types.h"

// False when this build has no HTTP endpoint.
bool http_available();

// "ADDR:PORT": an IPv4 address or a name (localhost), or an IPv6 address in
// brackets, and a port from 1 to 65535. Returns false when malformed.
bool http_parseAddress(const std::string& text, std::string& host, u16& port);
// True for 127.0.0.0/8, ::1 and "localhost".
bool http_isLoopback(const std::string& host);

// Listens on host:port (port 0: any free one). Prints a warning line on
// standard error for a non-loopback address; returns false, with a line and
// the system's reason on standard error, when it cannot listen.
bool http_open(const std::string& host, u16 port);
// Serves what http_open listens on from threads of its own, and prints a
// line on standard error saying so.
void http_serve();
// Both at once.
bool http_start(const std::string& host, u16 port);
// Stops serving and waits for the threads, each at most two seconds (tests).
void http_stop();
// The port actually bound (useful after asking for port 0); 0 when stopped.
u16 http_port();
