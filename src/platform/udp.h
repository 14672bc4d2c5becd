// UDP sockets over IPv4: the only place that touches the socket API.
#pragma once
#include <array>
#include <string>

#include "platform/types.h"

// A peer address kept as the 16 bytes of an IPv4 socket address: family,
// port (network order), address (network order), 8 zero bytes.
using sys_addr = std::array<u8, 16>;

sys_addr sys_addrMake(u32 ipNetOrder, u16 portHostOrder);
sys_addr sys_addrLoopback(u16 portHostOrder);
// The 4 address bytes as they stand in memory (network order), as a u32
// loaded from memory: 127.0.0.1 gives 0x0100007F on a little-endian host.
u32 sys_addrIp(const sys_addr& a);
u16 sys_addrPort(const sys_addr& a);

// Starts the socket library (Winsock on Windows; nothing to do on POSIX).
// Each successful start is matched by one sys_netStop.
bool sys_netStart();
void sys_netStop();

// Returns the descriptor, or -1.
int sys_udpOpen();
// Binds to `port` at the local IPv4 address `ipNetOrder` (address bytes in
// network order), or at every local address when it is 0. Returns false on
// failure.
bool sys_udpBind(int fd, u16 port, u32 ipNetOrder = 0);
void sys_udpClose(int fd);
// The system's reason for the last socket call of this thread that failed
// ("Address already in use").
std::string sys_udpErrorText();
u16 sys_udpLocalPort(int fd);

// Waits up to `timeoutMs` (0 polls) for `fd` or, when `wakeFd` is not -1, for
// `wakeFd` to become readable. Returns 1 when `fd` is readable, 2 when only
// `wakeFd` is, 0 on time-out or error.
int sys_udpWait(int fd, int wakeFd, int timeoutMs);
// The same for any socket, and, with `writable`, also until `fd` takes more
// output (a client flushing a long request). Returns 1 when `fd` is ready
// either way, 2 when only `wakeFd` is, 0 on time-out or error.
int sys_socketWait(int fd, bool writable, int wakeFd, int timeoutMs);

// Receives one datagram without blocking. Returns its length, or 0 when none
// was waiting, on an error, for an empty datagram, or when the datagram was
// longer than `size` (it is then discarded whole).
int sys_udpRecv(int fd, u8* buf, int size, sys_addr& from);

// Sends one datagram. Returns the count sent, or a sys_sendError below 0.
int sys_udpSend(int fd, const u8* data, int len, const sys_addr& to);

// Why a send failed: the value a send gives instead of a count.
enum sys_sendError : int {
    SYS_SEND_BUSY = -1,         // queue or buffers full; a later send may pass
    SYS_SEND_UNREACHABLE = -2,  // no route or host down now; may pass later
    SYS_SEND_INVALID = -3,      // the address can never be sent to (port 0, broadcast)
    SYS_SEND_FAILED = -4,       // any other error
};
constexpr int SYS_SEND_CAUSES = 4;
// Short text for a cause ("queue full", ...); `sent` is a sys_sendError.
const char* sys_sendErrorText(int sent);

// Asks for a receive queue of `bytes` (the system may cap it) and returns the
// size granted, in the same measure as the request (what a later request of
// that many bytes would give); 0 when it cannot be read.
int sys_udpSetReceiveBuffer(int fd, int bytes);
// The receive queue's size now, in the measure of a request.
int sys_udpReceiveBuffer(int fd);

// Batches of datagrams, one system call for many (recvmmsg, sendmmsg).
constexpr int SYS_UDP_BATCH = 64;   // most datagrams taken or sent per call
constexpr int SYS_UDP_MAX = 256;    // largest datagram a slot holds

struct sys_datagram {
    int len;  // bytes in `data`; received: -1 when the datagram was longer
              // than SYS_UDP_MAX (nothing of it is kept), 0 when it was empty
    sys_addr addr;
    u8 data[SYS_UDP_MAX];
};

// Takes up to `count` (at most SYS_UDP_BATCH) waiting datagrams without
// blocking, in arrival order. Returns how many slots were filled; 0 when none
// was waiting or on an error.
int sys_udpRecvMany(int fd, sys_datagram* out, int count);

// Sends `count` (at most SYS_UDP_BATCH) datagrams in order; `sent[i]` becomes
// the count sent for datagram i, or a sys_sendError when it was not sent.
void sys_udpSendMany(int fd, const sys_datagram* in, int count, int* sent);

// A datagram made of two pieces that lie apart: its first `headLen` bytes at
// `head`, the other `bodyLen` at `body` (which many datagrams may share).
struct sys_gather {
    const sys_addr* addr;
    const u8* head;
    const u8* body;
    int headLen;
    int bodyLen;
};
// Sends `count` (at most SYS_UDP_BATCH) such datagrams in order, as
// sys_udpSendMany does; `sent[i]` counts both pieces of datagram i.
void sys_udpSendGather(int fd, const sys_gather* in, int count, int* sent);
