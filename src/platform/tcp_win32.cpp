// TCP sockets on Windows: Winsock, non-blocking, and one WSAPoll over the
// connections and the wake socket (a UDP socket, see wake_win32.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <vector>

#include "platform/error_win32.h"
#include "platform/tcp.h"
#include "platform/udp.h"

namespace {

void nonBlocking(SOCKET s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS; }

}  // namespace

int sys_tcpListen(const std::string& host, u16 port, u16& bound, std::string& reason)
{
    // The process keeps the socket library started until it exits.
    static const bool started = sys_netStart();
    if (!started) {
        reason = "WinSock could not be started";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        reason = gai_strerrorA(e);
        return -1;
    }
    int err = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            err = WSAGetLastError();
            continue;
        }
        // Windows lets SO_REUSEADDR take a port another socket holds; this
        // keeps the port to the server alone.
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (bind(s, a->ai_addr, int(a->ai_addrlen)) == 0 && listen(s, 64) == 0) {
            sockaddr_storage local{};
            int len = sizeof local;
            getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
            bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            nonBlocking(s);
            freeaddrinfo(found);
            return int(s);
        }
        err = WSAGetLastError();
        closesocket(s);
    }
    freeaddrinfo(found);
    reason = win32_errorText(DWORD(err ? err : WSAEADDRNOTAVAIL));
    return -1;
}

int sys_tcpAccept(int listenFd, std::string& peer)
{
    sockaddr_storage from{};
    int len = sizeof from;
    SOCKET s = accept(SOCKET(listenFd), reinterpret_cast<sockaddr*>(&from), &len);
    if (s == INVALID_SOCKET)
        return -1;
    nonBlocking(s);
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    peer = text;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return int(s);
}

long sys_tcpRecv(int fd, void* buf, std::size_t size)
{
    int n = recv(SOCKET(fd), static_cast<char*>(buf), int(size > INT_MAX ? INT_MAX : size), 0);
    if (n > 0)
        return n;
    if (n < 0 && wouldBlock(WSAGetLastError()))
        return -1;
    return 0;
}

long sys_tcpSend(int fd, const void* data, std::size_t len)
{
    int n = send(SOCKET(fd), static_cast<const char*>(data), int(len > INT_MAX ? INT_MAX : len), 0);
    if (n >= 0)
        return n;
    return wouldBlock(WSAGetLastError()) ? 0 : -1;
}

void sys_tcpClose(int fd)
{
    if (fd >= 0)
        closesocket(SOCKET(fd));
}

int sys_tcpPoll(sys_pollItem* items, std::size_t count, int timeoutMs)
{
    std::vector<WSAPOLLFD> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = SOCKET(items[i].fd);
        fds[i].events = SHORT((items[i].skipRead ? 0 : POLLRDNORM) | (items[i].wantWrite ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    const int n = WSAPoll(fds.data(), ULONG(count), timeoutMs < 0 ? -1 : timeoutMs);
    if (n == SOCKET_ERROR)
        return -1;
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const SHORT r = fds[i].revents;
        const bool gone = r & (POLLHUP | POLLERR | POLLNVAL);
        items[i].readable = gone || (!items[i].skipRead && (r & POLLRDNORM));
        items[i].writable = items[i].wantWrite && (r & POLLWRNORM);
        ready += items[i].readable || items[i].writable;
    }
    return ready;
}

void sys_tcpWakeDrain(int wake)
{
    char buf[64];
    u_long waiting = 0;
    while (ioctlsocket(SOCKET(wake), FIONREAD, &waiting) == 0 && waiting > 0)
        if (recv(SOCKET(wake), buf, sizeof buf, 0) < 0)
            break;
}
