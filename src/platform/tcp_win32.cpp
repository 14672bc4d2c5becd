// TCP sockets on Windows Sockets 2. Descriptors are the sockets themselves,
// as for UDP and the wake handle, so one WSAPoll waits for connections, the
// listener and the wake handle together.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <vector>

#include "platform/error_win32.h"
#include "platform/tcp.h"
#include "platform/udp.h"

namespace {

// Sockets made outside net_init (tools, tests) need the library too; this
// start is kept for the life of the process.
void startOnce()
{
    static const bool started = sys_netStart();
    (void)started;
}

// A stream socket for `a` that child processes do not inherit, or
// INVALID_SOCKET with the error in WSAGetLastError.
SOCKET streamSocket(const addrinfo& a)
{
    SOCKET s = WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        s = WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0, 0);
    if (s != INVALID_SOCKET)
        SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

void setNonBlocking(SOCKET s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

void setNoDelay(SOCKET s)
{
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

int clampLength(std::size_t n) { return n > std::size_t(INT_MAX) ? INT_MAX : int(n); }

// Tries each address of `host` at `port` with `open`, which returns a socket,
// or INVALID_SOCKET with the error in WSAGetLastError. Returns the first
// socket, or -1 with `reason` set to the last failure's text.
template <class Open>
int firstOpened(const std::string& host, u16 port, int flags, std::string& reason, Open open)
{
    startOnce();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        reason = win32_socketErrorText(e);
        return -1;
    }
    int err = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = open(*a);
        if (s != INVALID_SOCKET) {
            freeaddrinfo(found);
            return int(s);
        }
        err = WSAGetLastError();
    }
    freeaddrinfo(found);
    reason = win32_socketErrorText(err ? err : WSAEADDRNOTAVAIL);
    return -1;
}

// Closes `s` after a failed step, keeping that step's error.
SOCKET failed(SOCKET s)
{
    const int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return INVALID_SOCKET;
}

}  // namespace

int sys_tcpListen(const std::string& host, u16 port, u16& bound, std::string& reason)
{
    return firstOpened(host, port, AI_PASSIVE, reason, [&](const addrinfo& a) {
        SOCKET s = streamSocket(a);
        if (s == INVALID_SOCKET)
            return s;
        // A port another socket listens on stays its own (Windows would let
        // SO_REUSEADDR take it over); "::" takes IPv4 clients too, as Linux
        // does by default.
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (a.ai_family == AF_INET6) {
            DWORD off = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
        }
        setNonBlocking(s);
        if (bind(s, a.ai_addr, int(a.ai_addrlen)) != 0 || listen(s, 64) != 0)
            return failed(s);
        sockaddr_storage local{};
        int len = sizeof local;
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
        bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return s;
    });
}

int sys_tcpAccept(int listenFd, std::string& peer, std::string* reason)
{
    sockaddr_storage from{};
    int len = sizeof from;
    SOCKET s = accept(SOCKET(listenFd), reinterpret_cast<sockaddr*>(&from), &len);
    if (s == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        // Nothing waiting, or a connection that went away before it was taken.
        if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET)
            return -1;
        if (reason)
            *reason = win32_socketErrorText(err);
        return -2;
    }
    SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
    setNonBlocking(s);
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    peer = text;
    setNoDelay(s);
    return int(s);
}

int sys_tcpConnect(const std::string& host, u16 port, std::string& reason)
{
    return firstOpened(host, port, 0, reason, [](const addrinfo& a) {
        SOCKET s = streamSocket(a);
        if (s == INVALID_SOCKET)
            return s;
        if (connect(s, a.ai_addr, int(a.ai_addrlen)) != 0)
            return failed(s);
        setNonBlocking(s);
        setNoDelay(s);
        return s;
    });
}

long sys_tcpRecv(int fd, void* buf, std::size_t size)
{
    int n = recv(SOCKET(fd), static_cast<char*>(buf), clampLength(size), 0);
    if (n > 0)
        return long(n);
    if (n < 0 && (WSAGetLastError() == WSAEINTR || WSAGetLastError() == WSAEWOULDBLOCK))
        return -1;
    return 0;
}

long sys_tcpSend(int fd, const void* data, std::size_t len)
{
    int n = send(SOCKET(fd), static_cast<const char*>(data), clampLength(len), 0);
    if (n >= 0)
        return long(n);
    return WSAGetLastError() == WSAEINTR || WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void sys_tcpClose(int fd)
{
    if (fd >= 0)
        closesocket(SOCKET(fd));
}

int sys_tcpPoll(sys_pollItem* items, std::size_t count, int timeoutMs)
{
    // Items without a descriptor are left out, as poll leaves them.
    std::vector<WSAPOLLFD> fds;
    std::vector<std::size_t> itemOf;
    fds.reserve(count);
    itemOf.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        items[i].readable = items[i].writable = false;
        if (items[i].fd < 0)
            continue;
        fds.push_back({SOCKET(items[i].fd), short((items[i].skipRead ? 0 : POLLRDNORM) | (items[i].wantWrite ? POLLWRNORM : 0)), 0});
        itemOf.push_back(i);
    }
    if (fds.empty()) {
        Sleep(timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
        return 0;
    }
    int n = WSAPoll(fds.data(), ULONG(fds.size()), timeoutMs);
    if (n == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR ? 0 : -1;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        short r = n > 0 ? fds[k].revents : 0;
        items[itemOf[k]].readable = (r & (POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[itemOf[k]].writable = (r & (POLLWRNORM | POLLERR | POLLHUP)) != 0;
    }
    return n;
}

void sys_tcpWakeDrain(int wake)
{
    // The wake handle's datagrams, as many as have come; it stays blocking
    // for its sender, so each read is taken only when one is there.
    if (wake < 0)
        return;
    for (;;) {
        u_long waiting = 0;
        if (ioctlsocket(SOCKET(wake), FIONREAD, &waiting) != 0 || waiting == 0)
            return;
        char byte[16];
        if (recv(SOCKET(wake), byte, sizeof byte, 0) < 0)
            return;
    }
}
