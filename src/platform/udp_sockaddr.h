// The peer address as the system's IPv4 socket address and back, shared by
// the POSIX and the Win32 UDP files. Include it after the platform's own
// socket headers, which declare sockaddr_in and AF_INET.
#pragma once
#include <cstring>

#include "platform/udp.h"

namespace {
// Family as the 16-bit little-endian word 2, port and address in network order.
inline sockaddr_in toSockaddr(const sys_addr& a)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, a.data() + 2, 2);
    std::memcpy(&sa.sin_addr, a.data() + 4, 4);
    return sa;
}

inline sys_addr fromSockaddr(const sockaddr_in& sa)
{
    sys_addr a{};
    a[0] = AF_INET;
    std::memcpy(a.data() + 2, &sa.sin_port, 2);
    std::memcpy(a.data() + 4, &sa.sin_addr, 4);
    return a;
}
}  // namespace
