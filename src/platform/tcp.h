// TCP stream sockets for the HTTP endpoint: a listener, non-blocking
// connections and one wait over many of them (sys_pollItem of local.h).
#pragma once
#include <cstddef>
#include <string>

#include "platform/local.h"
#include "platform/types.h"

// Listens on `host` (an IPv4 or IPv6 address or a name) at `port` (0: any
// free port), non-blocking. Returns the descriptor and sets `bound`, or
// returns -1 with `reason` set to the system's text.
int sys_tcpListen(const std::string& host, u16 port, u16& bound, std::string& reason);
// Takes one waiting connection, non-blocking. Returns its descriptor and
// sets `peer` to its address without the port ("127.0.0.1", "::1"); -1 when
// none is waiting (or the one waiting went away); -2 when the system could
// not take it (no descriptor or memory left: trying again at once would
// fail the same way), with `reason` set to the system's text when given.
int sys_tcpAccept(int listenFd, std::string& peer, std::string* reason = nullptr);
// Connects to `host` at `port`, waiting until the connection is made, and
// returns its descriptor, non-blocking from then on; or -1 with `reason` set.
int sys_tcpConnect(const std::string& host, u16 port, std::string& reason);
// As sys_localRecv and sys_localSend.
long sys_tcpRecv(int fd, void* buf, std::size_t size);
long sys_tcpSend(int fd, const void* data, std::size_t len);
void sys_tcpClose(int fd);
// As sys_localPoll, for TCP descriptors and the wake handle of wake.h.
int sys_tcpPoll(sys_pollItem* items, std::size_t count, int timeoutMs);
// Empties a wake handle that sys_wakeSignal made readable.
void sys_tcpWakeDrain(int wake);
