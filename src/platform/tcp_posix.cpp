// TCP sockets on POSIX.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Tries each address of `host` at `port` with `open`, which returns a
// descriptor, or -1 with errno set. Returns the first descriptor, or -1 with
// `reason` set to the last failure's text.
template <class Open>
int firstOpened(const std::string& host, u16 port, int flags, std::string& reason, Open open)
{
    addrinfo hints{};
    // Either family will do: a name with both IPv6 and IPv4 addresses yields both, tried in the
    // order the resolver gives them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always a decimal number such as "8080", so no service name is ever looked up.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // Resolver failures have their own codes, outside errno, hence gai_strerror; no list has been
    // allocated yet, so there is nothing to free.
    if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        reason = gai_strerror(e);
        return -1;
    }
    int err = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = open(*a);
        if (fd >= 0) {
            freeaddrinfo(found);
            return fd;
        }
        // Taken at once, before the next attempt or freeaddrinfo can change errno. Each failure
        // replaces the one before: if the first address is refused and the second unreachable,
        // `reason` tells of the second.
        err = errno;
    }
    freeaddrinfo(found);
    reason = std::strerror(err ? err : EADDRNOTAVAIL);
    return -1;
}

// Closes `fd` after a failed step, keeping that step's errno.
int failed(int fd)
{
    // close may set errno itself, and firstOpened reads errno right after `open` returns.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int sys_tcpListen(const std::string& host, u16 port, u16& bound, std::string& reason)
{
    return firstOpened(host, port, AI_PASSIVE, reason, [&](const addrinfo& a) {
        int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
        if (fd < 0)
            return -1;
        int on = 1;
        // Must come before bind: it lets a restarted server take its port again while old
        // connections on it are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a.ai_addr, a.ai_addrlen) != 0 || listen(fd, 64) != 0)
            return failed(fd);
        // With `port` 0 the system picks the port during bind, so the real number is read back
        // from the socket, in network byte order.
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return fd;
    });
}

int sys_tcpAccept(int listenFd, std::string& peer, std::string* reason)
{
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // The flags are set in the same call, so a child process started by another thread cannot
    // inherit the descriptor in between.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // Nothing waiting, or a connection that went away before it was taken.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
            return -1;
        if (reason)
            *reason = std::strerror(err);
        return -2;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    peer = text;
    int on = 1;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int sys_tcpConnect(const std::string& host, u16 port, std::string& reason)
{
    return firstOpened(host, port, 0, reason, [](const addrinfo& a) {
        // Left blocking for now: on a non-blocking socket connect would return with EINPROGRESS,
        // which the check below would take for a failure.
        int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
        if (fd < 0)
            return -1;
        if (connect(fd, a.ai_addr, a.ai_addrlen) != 0)
            return failed(fd);
        // The present flags are read first so that only O_NONBLOCK is added to them.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    });
}

// TCP and local stream sockets are both descriptors here: one pair of calls.
long sys_tcpRecv(int fd, void* buf, std::size_t size) { return sys_localRecv(fd, buf, size); }

long sys_tcpSend(int fd, const void* data, std::size_t len) { return sys_localSend(fd, data, len); }

void sys_tcpClose(int fd)
{
    // The negative results of the calls above may be passed in and are ignored.
    if (fd >= 0)
        close(fd);
}

int sys_tcpPoll(sys_pollItem* items, std::size_t count, int timeoutMs) { return sys_localPoll(items, count, timeoutMs); }

void sys_tcpWakeDrain(int wake)
{
    // The value read and the outcome are both dropped: the read serves only to use up the wake.
    std::uint64_t n;
    ssize_t r = read(wake, &n, sizeof n);
    (void)r;
}
