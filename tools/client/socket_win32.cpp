// The client's UDP socket on Windows: resolved with getaddrinfo, connected to
// the server, non-blocking.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "client/session.h"
#include "common/cli.h"
#include "platform/udp.h"

int client_connect(const clientOptions& o)
{
    // The process keeps the socket library started until it exits.
    static const bool started = sys_netStart();
    if (!started)
        tool_fail("WinSock could not be started");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(o.port);
    int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0)
        tool_fail("cannot resolve host %s: %s", o.host.c_str(), gai_strerrorA(rc));
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET || connect(s, res->ai_addr, int(res->ai_addrlen)) != 0) {
        int e = WSAGetLastError();
        freeaddrinfo(res);
        if (s != INVALID_SOCKET)
            closesocket(s);
        if (e == WSAEMFILE || e == WSAENOBUFS)
            return -1;
        tool_fail("cannot open a UDP socket to %s:%u: error %d", o.host.c_str(), o.port, e);
    }
    freeaddrinfo(res);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return int(s);
}

bool client_send(int fd)
{
    return send(SOCKET(fd), reinterpret_cast<const char*>(net_packet), net_packetOffset, 0) == net_packetOffset;
}

int client_recvRaw(int fd, u8* buf, int size)
{
    int n = recv(SOCKET(fd), reinterpret_cast<char*>(buf), size, 0);
    if (n >= 0)
        return n;
    // Too long: gone, like a malformed one. Reset: an earlier datagram found
    // no server yet; keep waiting.
    int e = WSAGetLastError();
    if (e == WSAEMSGSIZE)
        return size;
    if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR)
        return CLIENT_RECV_NONE;
    return CLIENT_RECV_FAILED;
}

void client_wait(int fd, int ms)
{
    fd_set r;
    FD_ZERO(&r);
    FD_SET(SOCKET(fd), &r);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    select(0, &r, nullptr, nullptr, &tv);
}

void client_close(int fd)
{
    if (fd >= 0)
        closesocket(SOCKET(fd));
}

// WSAPoll looks at every socket each call, which is what a few thousand bots
// on one Windows machine can afford.
struct client_waitSet {
    std::vector<WSAPOLLFD> fds;
    std::vector<std::size_t> index;
};

client_waitSet* client_waitSetNew() { return new client_waitSet; }

bool client_waitSetAdd(client_waitSet* set, int fd, std::size_t index, std::string&)
{
    WSAPOLLFD p{};
    p.fd = SOCKET(fd);
    p.events = POLLRDNORM;
    set->fds.push_back(p);
    set->index.push_back(index);
    return true;
}

void client_waitSetWait(client_waitSet* set, int ms, std::vector<std::size_t>& ready)
{
    ready.clear();
    if (set->fds.empty()) {
        Sleep(DWORD(ms));
        return;
    }
    if (WSAPoll(set->fds.data(), ULONG(set->fds.size()), ms) <= 0)
        return;
    // An error or a reset (an earlier datagram found no server) is read as
    // nothing by the receive.
    for (std::size_t k = 0; k < set->fds.size(); ++k)
        if (set->fds[k].revents & (POLLRDNORM | POLLERR | POLLHUP))
            ready.push_back(set->index[k]);
}

void client_waitSetFree(client_waitSet* set) { delete set; }

void client_raiseSocketLimit(std::size_t) {}
