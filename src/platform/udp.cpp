// What the UDP layer says the same way on every platform.
#include "platform/udp.h"

#include <cstring>

// Family AF_INET (2 on every system built for) as a little-endian word, the
// port in network order, the address bytes as given, eight zero bytes: the
// socket address both socket interfaces fill.
sys_addr sys_addrMake(u32 ipNetOrder, u16 portHostOrder)
{
    sys_addr a{};
    a[0] = 2;
    a[2] = u8(portHostOrder >> 8);
    a[3] = u8(portHostOrder);
    std::memcpy(a.data() + 4, &ipNetOrder, 4);
    return a;
}

sys_addr sys_addrLoopback(u16 portHostOrder)
{
    const u8 loopback[4] = {127, 0, 0, 1};
    u32 ip;
    std::memcpy(&ip, loopback, 4);
    return sys_addrMake(ip, portHostOrder);
}

u32 sys_addrIp(const sys_addr& a)
{
    // The bytes in network order, read least significant first, whatever
    // the host's own order.
    return u32(a[4]) | u32(a[5]) << 8 | u32(a[6]) << 16 | u32(a[7]) << 24;
}

u16 sys_addrPort(const sys_addr& a) { return u16((a[2] << 8) | a[3]); }

const char* sys_sendErrorText(int sent)
{
    switch (sent) {
    case SYS_SEND_BUSY: return "queue full";
    case SYS_SEND_UNREACHABLE: return "unreachable";
    case SYS_SEND_INVALID: return "address cannot be sent to";
    default: return "send failed";
    }
}
