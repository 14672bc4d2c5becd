// The wake handle is a non-blocking UDP socket on the loopback address that
// sends itself a datagram, so select sees it readable until a clear reads
// what it sent.
#include <winsock2.h>

#include "platform/udp.h"
#include "platform/wake.h"

int sys_wakeOpen()
{
    if (!sys_netStart())
        return -1;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return -1;
    }
    return int(s);
}

void sys_wakeSignal(int wake)
{
    if (wake >= 0)
        send(SOCKET(wake), "w", 1, 0);
}

void sys_wakeClear(int wake)
{
    char got[16];
    if (wake >= 0)
        while (recv(SOCKET(wake), got, sizeof got, 0) > 0) {
        }
}
