// The server's UDP socket: opened at start-up until it binds, then used by the
// network thread alone. Datagrams come in and go out in batches of one system
// call each, but the loop still sees them one at a time and in order: a
// received batch is handed out one datagram per net_recv, and queued sends
// leave in the order they were made, before the socket is read again.
#include "net/transport.h"

#include <cstring>

#include "platform/system.h"
#include "server/config.h"

int server = -1;
int net_wakeFd = -1;
sys_addr net_replyAddr{};

namespace {
net_sendHookFn sendHook = nullptr;

// Datagrams taken from the socket and not yet handed out.
sys_datagram rx[SYS_UDP_BATCH];
int rxCount = 0;
int rxNext = 0;

// Datagrams queued to leave, all on one socket.
sys_datagram tx[SYS_UDP_BATCH];
int txCount = 0;
int txSock = -1;
}  // namespace

void net_setSendHook(net_sendHookFn hook) { sendHook = hook; }

// There is no socket library to start on this platform, so only the creation
// and the bind can fail.
int net_init()
{
    server = sys_udpOpen();
    if (server < 0) {
        sys_print("WinSock:Error - Socket could not be created\n");
        sys_pause();
        return 0;
    }
    if (!sys_udpBind(server, server_port)) {
        sys_udpClose(server);
        server = -1;
        sys_print("WinSock:Error - Socket could not be bound to address\n");
        sys_pause();
        return 0;
    }
    return -1;
}

int net_kill()
{
    net_flush();
    sys_udpClose(server);
    server = -1;
    rxCount = rxNext = 0;
    return -1;
}

int net_recv(int sock, u8* buf, int size, sys_addr& from, int waitMs)
{
    if (rxNext == rxCount) {
        net_flush();
        rxNext = 0;
        rxCount = sys_udpRecvMany(sock, rx, SYS_UDP_BATCH);
        if (rxCount == 0) {
            if (waitMs <= 0 || sys_udpWait(sock, net_wakeFd, waitMs) != 1)
                return 0;
            rxCount = sys_udpRecvMany(sock, rx, SYS_UDP_BATCH);
            if (rxCount == 0)
                return 0;
        }
    }
    const sys_datagram& d = rx[rxNext++];
    if (d.len <= 0 || d.len > size)
        return 0;
    std::memcpy(buf, d.data, std::size_t(d.len));
    from = d.addr;
    return d.len;
}

int net_reportSend(int sent, int len)
{
    if (sent <= 0) {
        sys_print("NetSend:Error - Send <= 0\n");
        return -1;
    }
    if (sent != len)
        sys_print("NetSend:Warning - Send(%d) != a_size(%d)\n", sent, len);
    return sent;
}

int net_send(int sock, const u8* data, int len, const sys_addr& to)
{
    if (sendHook) {
        sendHook(data, len, to);
        return len;
    }
    if (txCount == SYS_UDP_BATCH || (txCount > 0 && sock != txSock))
        net_flush();
    if (len < 0 || len > SYS_UDP_MAX) {
        net_flush();
        return net_reportSend(sys_udpSend(sock, data, len, to), len);
    }
    sys_datagram& d = tx[txCount++];
    txSock = sock;
    d.len = len;
    d.addr = to;
    std::memcpy(d.data, data, std::size_t(len));
    return len;
}

void net_flush()
{
    if (txCount == 0)
        return;
    int sent[SYS_UDP_BATCH];
    sys_udpSendMany(txSock, tx, txCount, sent);
    for (int i = 0; i < txCount; ++i)
        net_reportSend(sent[i], tx[i].len);
    txCount = 0;
}
