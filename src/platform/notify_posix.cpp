// The notification datagram over a Unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/notify.h"

bool notify_send(std::string_view state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::strlen(name);
    // A name that fills sun_path is refused too, which leaves room for a path's NUL; that byte is
    // already there from the zeroed addr.
    if (len >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';  // an abstract name has no terminating NUL
    else
        ++len;
    // The length marks where an abstract name ends, so it counts only the bytes in use: "@ab"
    // gives the offset plus 3, "/ab" the offset plus 4 with its NUL.
    auto addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + len);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), addrLen);
    close(fd);
    return sent == ssize_t(state.size());
}
