// Windows Sockets 2 UDP over IPv4. The socket is non-blocking, so reads never
// wait outside sys_udpWait; a send that finds the buffer full waits for room,
// as a blocking POSIX socket does. There is no batch call: a batch is one call
// per datagram.
#include <winsock2.h>
#include <mstcpip.h>

#include <cstring>

#include "platform/error_win32.h"
#include "platform/udp.h"
#include "platform/udp_sockaddr.h"

// Older mingw-w64 headers lack the control code that turns off the reset
// reports of UDP sockets.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace {

// Sockets made outside net_init (tools, tests, the wake handle) need the
// library too; this start is kept for the life of the process.
void startOnce()
{
    static const bool started = sys_netStart();
    (void)started;
}

// A send's Winsock error as the portable cause.
int sendError(int err)
{
    switch (err) {
    case WSAENOBUFS:
    case WSAEWOULDBLOCK: return SYS_SEND_BUSY;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
    case WSAECONNRESET:
    case WSAECONNREFUSED: return SYS_SEND_UNREACHABLE;
    case WSAEADDRNOTAVAIL:
    case WSAEINVAL:
    case WSAEACCES:
    case WSAEAFNOSUPPORT: return SYS_SEND_INVALID;
    default: return SYS_SEND_FAILED;
    }
}

// Waits until `s` can take a datagram again.
void waitWritable(SOCKET s)
{
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    select(0, nullptr, &w, nullptr, nullptr);
}

// One datagram: its length (0 for an empty one), -1 when it was longer than
// `size` (it is gone), -2 when none is waiting or on an error.
int recvOne(SOCKET s, u8* buf, int size, sys_addr& from)
{
    for (;;) {
        sockaddr_in sa;
        int len = sizeof sa;
        int n = recvfrom(s, reinterpret_cast<char*>(buf), size, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n >= 0) {
            from = fromSockaddr(sa);
            return n;
        }
        int err = WSAGetLastError();
        if (err == WSAEMSGSIZE) {
            from = fromSockaddr(sa);
            return -1;
        }
        // A port unreachable report for an earlier send says nothing about
        // the datagrams waiting; read on.
        if (err == WSAECONNRESET || err == WSAENETRESET)
            continue;
        return -2;
    }
}
}  // namespace

bool sys_netStart()
{
    WSADATA wsaData;
    std::memset(&wsaData, 0, sizeof wsaData);
    return WSAStartup(MAKEWORD(2, 0), &wsaData) == 0;
}

void sys_netStop() { WSACleanup(); }

int sys_udpSetReceiveBuffer(int fd, int bytes)
{
    setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    return sys_udpReceiveBuffer(fd);
}

int sys_udpReceiveBuffer(int fd)
{
    int size = 0;
    int len = sizeof size;
    if (getsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len) != 0)
        return 0;
    return size;
}

int sys_udpOpen()
{
    startOnce();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return -1;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // Without this, an ICMP port unreachable for one client's datagram makes
    // the next read fail.
    BOOL report = FALSE;
    DWORD got = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
    return int(s);
}

bool sys_udpBind(int fd, u16 port, u32 ipNetOrder)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = ipNetOrder ? ipNetOrder : htonl(INADDR_ANY);
    return bind(SOCKET(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

std::string sys_udpErrorText() { return win32_socketErrorText(WSAGetLastError()); }

void sys_udpClose(int fd)
{
    if (fd >= 0)
        closesocket(SOCKET(fd));
}

u16 sys_udpLocalPort(int fd)
{
    sockaddr_in sa;
    int len = sizeof sa;
    if (getsockname(SOCKET(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

int sys_udpWait(int fd, int wakeFd, int timeoutMs) { return sys_socketWait(fd, false, wakeFd, timeoutMs); }

int sys_socketWait(int fd, bool writable, int wakeFd, int timeoutMs)
{
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(SOCKET(fd), &r);
    if (writable)
        FD_SET(SOCKET(fd), &w);
    if (wakeFd >= 0)
        FD_SET(SOCKET(wakeFd), &r);
    timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    if (select(0, &r, writable ? &w : nullptr, nullptr, &tv) <= 0)
        return 0;
    if (FD_ISSET(SOCKET(fd), &r) || (writable && FD_ISSET(SOCKET(fd), &w)))
        return 1;
    if (wakeFd >= 0 && FD_ISSET(SOCKET(wakeFd), &r))
        return 2;
    return 0;
}

int sys_udpRecv(int fd, u8* buf, int size, sys_addr& from)
{
    sys_addr a;
    int n = recvOne(SOCKET(fd), buf, size, a);
    if (n <= 0)
        return 0;
    from = a;
    return n;
}

int sys_udpRecvMany(int fd, sys_datagram* out, int count)
{
    if (count > SYS_UDP_BATCH)
        count = SYS_UDP_BATCH;
    int n = 0;
    while (n < count) {
        sys_addr a;
        int len = recvOne(SOCKET(fd), out[n].data, SYS_UDP_MAX, a);
        if (len == -2)
            break;
        out[n].len = len;
        out[n].addr = a;
        ++n;
    }
    return n;
}

int sys_udpSend(int fd, const u8* data, int len, const sys_addr& to)
{
    sockaddr_in sa = toSockaddr(to);
    for (;;) {
        int n = sendto(SOCKET(fd), reinterpret_cast<const char*>(data), len, 0,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0)
            return n;
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK)
            return sendError(err);
        waitWritable(SOCKET(fd));
    }
}

void sys_udpSendGather(int fd, const sys_gather* in, int count, int* sent)
{
    if (count > SYS_UDP_BATCH)
        count = SYS_UDP_BATCH;
    for (int i = 0; i < count; ++i) {
        sockaddr_in sa = toSockaddr(*in[i].addr);
        WSABUF parts[2] = {{ULONG(in[i].headLen), reinterpret_cast<char*>(const_cast<u8*>(in[i].head))},
                           {ULONG(in[i].bodyLen), reinterpret_cast<char*>(const_cast<u8*>(in[i].body))}};
        for (;;) {
            DWORD n = 0;
            if (WSASendTo(SOCKET(fd), parts, in[i].bodyLen > 0 ? 2 : 1, &n, 0, reinterpret_cast<sockaddr*>(&sa),
                          sizeof sa, nullptr, nullptr) == 0) {
                sent[i] = int(n);
                break;
            }
            int err = WSAGetLastError();
            if (err != WSAEWOULDBLOCK) {
                sent[i] = sendError(err);
                break;
            }
            waitWritable(SOCKET(fd));
        }
    }
}

void sys_udpSendMany(int fd, const sys_datagram* in, int count, int* sent)
{
    if (count > SYS_UDP_BATCH)
        count = SYS_UDP_BATCH;
    for (int i = 0; i < count; ++i)
        sent[i] = sys_udpSend(fd, in[i].data, in[i].len, in[i].addr);
}
