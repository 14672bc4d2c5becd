// Unix domain stream sockets.
#include "platform/local.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
bool addressOf(const char* path, sockaddr_un& sa)
{
    sa = {};
    // Room is needed for the terminator too, so a path exactly as long as sun_path is refused;
    // this check is what makes the strcpy below fit.
    if (std::strlen(path) >= sizeof sa.sun_path)
        return false;
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path);
    return true;
}
}  // namespace

int sys_localListen(const char* path, int backlog, sys_localFailure& failure, std::string& reason)
{
    sockaddr_un sa;
    if (!addressOf(path, sa)) {
        failure = sys_localFailure::create;
        reason = std::strerror(ENAMETOOLONG);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = sys_localFailure::create;
        reason = std::strerror(errno);
        return -1;
    }
    struct stat st;
    // lstat does not follow links, so only a socket at this very name can be removed. Anything
    // else stays, and bind then fails with EADDRINUSE.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A crashed server leaves the file with nobody listening, so the connect is refused and
        // the file can go. If a server answers, the file is kept and bind reports the address in
        // use.
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (probe >= 0)
            close(probe);
        if (!alive)
            unlink(path);
    }
    // Masking 0177 leaves at most 0600, so the socket file never exists with wider permissions,
    // not even before the chmod. The umask belongs to the whole process and is put back at once.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    umask(old);
    // The steps stop at the first failure, so errno belongs to that step; it is read before close
    // can change it.
    if (rc != 0 || chmod(path, 0600) != 0 || listen(fd, backlog) != 0) {
        failure = sys_localFailure::listen;
        reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    failure = sys_localFailure::none;
    return fd;
}

int sys_localConnect(const char* path, std::string& reason)
{
    sockaddr_un sa;
    if (!addressOf(path, sa)) {
        reason = std::strerror(ENAMETOOLONG);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int sys_localAccept(int listenFd) { return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

long sys_localRecv(int fd, void* buf, std::size_t size)
{
    // A closed peer and a hard error both give 0, so callers drop the connection either way. Here
    // -1 means try again, the reverse of sys_localSend, where -1 is final.
    ssize_t n = recv(fd, buf, size, 0);
    if (n > 0)
        return long(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    return 0;
}

long sys_localSend(int fd, const void* data, std::size_t len)
{
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0)
        return long(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

bool sys_localSendAll(int fd, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN counts as failure here, hence the need for a blocking socket. Part of the data
        // may already have been sent when this returns false.
        if (n <= 0)
            return false;
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

bool sys_localSetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void sys_localClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

void sys_localRemove(const char* path) { unlink(path); }

namespace {
pollfd pollOf(const sys_pollItem& item)
{
    // poll reports hang-ups and errors even when not asked for, so an item with no events
    // requested still learns of them.
    return {item.fd, short((item.skipRead ? 0 : POLLIN) | (item.wantWrite ? POLLOUT : 0)), 0};
}

void takeResult(sys_pollItem& item, short r)
{
    // Failures count as readable so that the caller's next read finds them.
    item.readable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    item.writable = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
}
}  // namespace

int sys_localPoll(sys_pollItem* items, std::size_t count, int timeoutMs)
{
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i)
        fds[i] = pollOf(items[i]);
    int n = poll(fds.data(), nfds_t(count), timeoutMs);
    // On a time-out or failure the flags are cleared, so none from an earlier wait survive.
    for (std::size_t i = 0; i < count; ++i)
        takeResult(items[i], n > 0 ? fds[i].revents : 0);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    return n;
}

bool sys_localPollsWithUdp() { return true; }

int sys_localPollWithUdp(int udpFd, int wakeFd, sys_pollItem* items, std::size_t count, int timeoutMs)
{
    // The loop's wait: a small fixed array for the usual few descriptors.
    constexpr std::size_t FEW = 16;
    pollfd few[FEW];
    std::vector<pollfd> many;
    pollfd* fds = few;
    // Two slots go to the UDP socket and the wake handle: 14 items still fit the array, 15 need
    // the vector.
    if (count + 2 > FEW) {
        many.resize(count + 2);
        fds = many.data();
    }
    fds[0] = {udpFd, POLLIN, 0};
    fds[1] = {wakeFd, POLLIN, 0};  // a negative descriptor is skipped
    for (std::size_t i = 0; i < count; ++i)
        fds[i + 2] = pollOf(items[i]);
    int n = poll(fds, nfds_t(count + 2), timeoutMs);
    for (std::size_t i = 0; i < count; ++i)
        takeResult(items[i], n > 0 ? fds[i + 2].revents : 0);
    if (n <= 0)
        return 0;
    // The UDP socket wins when several are ready, but the items' flags are already set, so callers
    // should check them on 1 as well as on 2.
    if (fds[0].revents & (POLLIN | POLLERR))
        return 1;
    return 2;
}
