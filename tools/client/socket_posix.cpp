// The client's UDP socket on POSIX: resolved with getaddrinfo, connected to
// the server, non-blocking.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/session.h"
#include "common/cli.h"

// Asks for IPv4 only, both in the lookup and in socket(). Returns -1 when the process or the
// system has no descriptor left; other failures end the program through tool_fail.
int client_connect(const clientOptions& o)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(o.port);
    int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0)
        tool_fail("cannot resolve host %s: %s", o.host.c_str(), gai_strerror(rc));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        // Saved first, because freeaddrinfo and close may change errno before it is read.
        int e = errno;
        freeaddrinfo(res);
        if (fd >= 0)
            close(fd);
        if (e == EMFILE || e == ENFILE)
            return -1;
        tool_fail("cannot open a UDP socket to %s:%u: %s", o.host.c_str(), o.port, std::strerror(e));
    }
    freeaddrinfo(res);
    return fd;
}

bool client_send(int fd)
{
    return send(fd, net_packet, std::size_t(net_packetOffset), 0) == net_packetOffset;
}

// An empty datagram gives 0, and one of exactly `size` bytes gives the same result as a longer
// one, which recv cuts off.
int client_recvRaw(int fd, u8* buf, int size)
{
    ssize_t n = recv(fd, buf, std::size_t(size), 0);
    if (n >= 0)
        return int(n);
    // Refused: an earlier datagram found no server yet; keep waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EINTR)
        return CLIENT_RECV_NONE;
    return CLIENT_RECV_FAILED;
}

// Returns alike after a datagram, a time-out, a signal or an error, so the caller finds out which
// only by receiving.
void client_wait(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, ms);
}

void client_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

struct client_waitSet {
    int ep = -1;
    std::vector<epoll_event> events = std::vector<epoll_event>(256);
};

client_waitSet* client_waitSetNew()
{
    auto* set = new client_waitSet;
    set->ep = epoll_create1(EPOLL_CLOEXEC);
    if (set->ep < 0)
        tool_fail("cannot create an epoll instance: %s", std::strerror(errno));
    return set;
}

bool client_waitSetAdd(client_waitSet* set, int fd, std::size_t index, std::string& err)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    // epoll hands this value back with the event, so client_waitSetWait needs no lookup from
    // descriptor to index.
    ev.data.u64 = index;
    if (epoll_ctl(set->ep, EPOLL_CTL_ADD, fd, &ev) == 0)
        return true;
    err = std::string("epoll_ctl: ") + std::strerror(errno);
    return false;
}

void client_waitSetWait(client_waitSet* set, int ms, std::vector<std::size_t>& ready)
{
    ready.clear();
    // At most 256 events fit in one call; a socket left out stays readable and is reported by a
    // later call. On a signal n is -1 and `ready` stays empty.
    int n = epoll_wait(set->ep, set->events.data(), int(set->events.size()), ms);
    for (int k = 0; k < n; ++k)
        ready.push_back(std::size_t(set->events[std::size_t(k)].data.u64));
}

void client_waitSetFree(client_waitSet* set)
{
    close(set->ep);
    delete set;
}

void client_raiseSocketLimit(std::size_t want)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want)
        return;
    // Capped by the hard limit: a soft limit of 1024 and a hard one of 4096 with `want` 5000 give
    // 4096.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want);
    setrlimit(RLIMIT_NOFILE, &rl);
}
