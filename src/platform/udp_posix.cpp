// POSIX UDP over IPv4.
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/udp_sockaddr.h"

namespace {

// A send's errno as the portable cause.
int sendError(int err)
{
    switch (err) {
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM: return SYS_SEND_BUSY;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ECONNREFUSED: return SYS_SEND_UNREACHABLE;
    // Linux gives EINVAL for a destination port of 0 and EACCES for a broadcast address on a
    // socket without SO_BROADCAST, so both land in the cause that no retry can cure.
    case EINVAL:
    case EACCES:
    case EAFNOSUPPORT:
    case EDESTADDRREQ:
    case EADDRNOTAVAIL: return SYS_SEND_INVALID;
    default: return SYS_SEND_FAILED;
    }
}
}  // namespace

int sys_udpSetReceiveBuffer(int fd, int bytes)
{
    // The kernel may grant less than was asked, so the result comes from reading the size back and
    // not from `bytes`.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return sys_udpReceiveBuffer(fd);
}

// With a cap of 212992, a request for 262144 is stored as 425984 and comes back here as 212992.
int sys_udpReceiveBuffer(int fd)
{
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
        return 0;
    // Linux caps a request at net.core.rmem_max and then doubles it for its
    // own bookkeeping, and reports the doubled figure.
    return size / 2;
}

bool sys_netStart() { return true; }
void sys_netStop() {}

// The socket stays in blocking mode: the receives below pass MSG_DONTWAIT on each call, while the
// sends pass no flag and so may wait for room.
int sys_udpOpen() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

bool sys_udpBind(int fd, u16 port, u32 ipNetOrder)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The address is already in network order and goes in unswapped; only the port is converted.
    sa.sin_addr.s_addr = ipNetOrder ? ipNetOrder : htonl(INADDR_ANY);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// errno belongs to the thread and later calls may overwrite it, so ask right after the failure.
std::string sys_udpErrorText() { return std::strerror(errno); }

void sys_udpClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

u16 sys_udpLocalPort(int fd)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

// When both descriptors are ready the result is 1, and the wake handle stays readable for the next
// wait.
int sys_udpWait(int fd, int wakeFd, int timeoutMs)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n <= 0)
        return 0;
    // poll reports POLLERR unasked. It counts as readable so that the caller goes on to a receive,
    // which picks up the pending error; otherwise the wait could keep returning at once with 0.
    if (p[0].revents & (POLLIN | POLLERR))
        return 1;
    if (wakeFd >= 0 && (p[1].revents & POLLIN))
        return 2;
    return 0;
}

int sys_socketWait(int fd, bool writable, int wakeFd, int timeoutMs)
{
    pollfd p[2] = {{fd, short(writable ? POLLIN | POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n <= 0)
        return 0;
    // A hang-up counts as ready too, so the caller meets it in its next call on the socket.
    if (p[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))
        return 1;
    if (wakeFd >= 0 && (p[1].revents & POLLIN))
        return 2;
    return 0;
}

int sys_udpRecv(int fd, u8* buf, int size, sys_addr& from)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes Linux report the datagram's real length, so one longer
    // than the buffer is recognised and dropped whole instead of cut short.
    ssize_t n = recvfrom(fd, buf, std::size_t(size), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&sa), &len);
    // With `size` 512, a datagram of 600 bytes gives n = 600 and is refused. `from` is written
    // only when a length above 0 is returned.
    if (n <= 0 || n > size)
        return 0;
    from = fromSockaddr(sa);
    return int(n);
}

int sys_udpRecvMany(int fd, sys_datagram* out, int count)
{
    if (count > SYS_UDP_BATCH)
        count = SYS_UDP_BATCH;
    mmsghdr msgs[SYS_UDP_BATCH];
    iovec iov[SYS_UDP_BATCH];
    sockaddr_in sa[SYS_UDP_BATCH];
    // Each header only points at its address and buffer, so `sa` and `iov` must stay in place
    // until the call has returned.
    for (int i = 0; i < count; ++i) {
        iov[i] = {out[i].data, sizeof out[i].data};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &sa[i];
        msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
        n = recvmmsg(fd, msgs, unsigned(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; ++i) {
        // A datagram longer than the slot is cut short by the kernel and
        // marked: it is dropped whole, never handled in part.
        bool cut = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        // MSG_TRUNC is not passed in here, so msg_len is the length copied: a 300-byte datagram
        // would pass for one of 256 without the flag check. A cut one still takes a slot, with its
        // sender's address.
        out[i].len = cut ? -1 : int(msgs[i].msg_len);
        out[i].addr = fromSockaddr(sa[i]);
    }
    return n;
}

namespace {
// Sends the prepared messages in order; sendmmsg stops at the first datagram
// that fails, so that one is marked and the rest are sent on.
void sendPrepared(int fd, mmsghdr* msgs, int count, int* sent)
{
    // If the third of five fails, the first call returns 2, the next starts at the failing one and
    // returns -1, so errno is that datagram's own; it is marked and the last two follow. Apart
    // from an EINTR retry, each round moves `at` forward, which ends the loop.
    int at = 0;
    while (at < count) {
        int n = sendmmsg(fd, msgs + at, unsigned(count - at), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sent[at++] = n < 0 ? sendError(errno) : SYS_SEND_FAILED;
            continue;
        }
        for (int i = 0; i < n; ++i)
            sent[at + i] = int(msgs[at + i].msg_len);
        at += n;
    }
}
}  // namespace

void sys_udpSendMany(int fd, const sys_datagram* in, int count, int* sent)
{
    // Entries of `sent` past the batch limit are not written, so a caller with more must split
    // them.
    if (count > SYS_UDP_BATCH)
        count = SYS_UDP_BATCH;
    mmsghdr msgs[SYS_UDP_BATCH];
    iovec iov[SYS_UDP_BATCH];
    sockaddr_in sa[SYS_UDP_BATCH];
    for (int i = 0; i < count; ++i) {
        sa[i] = toSockaddr(in[i].addr);
        iov[i] = {const_cast<u8*>(in[i].data), std::size_t(in[i].len)};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &sa[i];
        msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    sendPrepared(fd, msgs, count, sent);
}

void sys_udpSendGather(int fd, const sys_gather* in, int count, int* sent)
{
    if (count > SYS_UDP_BATCH)
        count = SYS_UDP_BATCH;
    mmsghdr msgs[SYS_UDP_BATCH];
    iovec iov[2 * SYS_UDP_BATCH];
    sockaddr_in sa[SYS_UDP_BATCH];
    for (int i = 0; i < count; ++i) {
        sa[i] = toSockaddr(*in[i].addr);
        // Each datagram owns two neighbouring entries: number 3 uses iov[6] and iov[7].
        iovec* v = &iov[2 * i];
        v[0] = {const_cast<u8*>(in[i].head), std::size_t(in[i].headLen)};
        v[1] = {const_cast<u8*>(in[i].body), std::size_t(in[i].bodyLen)};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &sa[i];
        msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
        msgs[i].msg_hdr.msg_iov = v;
        // Without a body only the head is passed, and the `body` pointer is not used by the send.
        msgs[i].msg_hdr.msg_iovlen = in[i].bodyLen > 0 ? 2 : 1;
    }
    sendPrepared(fd, msgs, count, sent);
}

int sys_udpSend(int fd, const u8* data, int len, const sys_addr& to)
{
    sockaddr_in sa = toSockaddr(to);
    ssize_t n;
    do {
        n = sendto(fd, data, std::size_t(len), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (n < 0 && errno == EINTR);
    // An empty datagram that went out gives 0, which is a count and not a failure.
    return n < 0 ? sendError(errno) : int(n);
}
