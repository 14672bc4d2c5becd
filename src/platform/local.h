// Local stream sockets for the admin console: a socket file in the working
// directory that only the server's own user can connect to.
#pragma once
#include <cstddef>
#include <string>

// Which step of sys_localListen failed.
enum class sys_localFailure { none, create, listen };

// Listens at `path` (mode 0600 where the system has modes). A socket file
// left by a run that crashed is replaced; one that a running server still
// answers on is not. Call while the process has one thread (POSIX sets the
// umask for the bind). Returns the descriptor, or -1 with `failure` and
// `reason` (the system's text) set.
int sys_localListen(const char* path, int backlog, sys_localFailure& failure, std::string& reason);
// Connects to the socket at `path`. Returns the descriptor, or -1 with
// `reason` set.
int sys_localConnect(const char* path, std::string& reason);
// Takes one waiting connection. Returns its descriptor, or -1.
int sys_localAccept(int listenFd);
// Reads what has arrived. Returns the count (> 0), 0 when the peer closed or
// the read failed, -1 when interrupted or nothing is there yet (try again).
long sys_localRecv(int fd, void* buf, std::size_t size);
// Sends what it can. Returns the count sent (0 when interrupted or a
// non-blocking socket is full), or -1 when the connection failed.
long sys_localSend(int fd, const void* data, std::size_t len);
// Sends all of `data` on a blocking socket. Returns false on failure.
bool sys_localSendAll(int fd, const void* data, std::size_t len);
// Makes sends and reads on `fd` return at once instead of waiting.
bool sys_localSetNonBlocking(int fd);
void sys_localClose(int fd);
// Removes the socket file.
void sys_localRemove(const char* path);

// One descriptor to wait for: readable (or closed, or failed) unless
// `skipRead` (then only a hang-up or failure shows as readable), and
// writable when `wantWrite`.
struct sys_pollItem {
    int fd;
    bool wantWrite;
    bool readable;  // set by sys_localPoll
    bool writable;  // set by sys_localPoll
    bool skipRead = false;
};

// Waits up to `timeoutMs` (-1: no limit) for any item. Returns how many are
// ready, 0 on time-out or interruption, -1 on failure.
int sys_localPoll(sys_pollItem* items, std::size_t count, int timeoutMs);

// Whether the network loop's wait can take local sockets beside its UDP
// socket and wake handle (sys_localPollWithUdp). POSIX: yes. Win32: no, the
// admin pipe's ends signal through events that select() does not take, and
// waiting on the UDP socket's events would make it non-blocking for good.
bool sys_localPollsWithUdp();
// Waits up to `timeoutMs` (0 polls) for the UDP socket `udpFd`, the wake
// handle `wakeFd` (when not -1) and every item, setting the items' flags as
// sys_localPoll does. Returns 1 when `udpFd` is readable, 2 when only others
// are ready, 0 on time-out or error. Where sys_localPollsWithUdp is false the
// items are never ready.
int sys_localPollWithUdp(int udpFd, int wakeFd, sys_pollItem* items, std::size_t count, int timeoutMs);
