// The server's UDP socket: opened at start-up until it binds, then read by
// the network thread alone and written by it and by the pass sender's
// threads (net/sender.cpp). Datagrams come in and go out in batches of one
// system call each, but the loop still sees them one at a time and in order:
// a received batch is handed out one datagram per net_recv, and queued sends
// leave in the order they were made, before the socket is read again.
#include "net/transport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/output.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/wake.h"

int server = -1;
int net_wakeFd = -1;
sys_addr net_replyAddr{};

namespace {
// Outcomes of sends not reported yet (network thread).
struct sendReport {
    net_sendTally counts;
    u32 lastPrint[SYS_SEND_CAUSES + 1] = {};
    bool printed[SYS_SEND_CAUSES + 1] = {};
};

// The socket's own state, one record, the network thread's.
struct transport_state {
    net_sendHookFn sendHook = nullptr;
    // Datagrams taken from the socket and not yet handed out.
    sys_datagram rx[SYS_UDP_BATCH];
    int rxCount = 0;
    int rxNext = 0;
    // Datagrams queued to leave, all on one socket.
    sys_datagram tx[SYS_UDP_BATCH];
    int txCount = 0;
    int txSock = -1;
    sendReport report;
};
transport_state transport;
std::atomic<bool> recvWaiting{false};  // the network thread waits in net_recv

void refuse(const sys_addr& to)
{
    std::vector<sys_addr>& r = transport.report.counts.refused;
    if (r.size() < NET_REFUSED_MOST && std::find(r.begin(), r.end(), to) == r.end())
        r.push_back(to);
}
}  // namespace

void net_countPass(const net_sendTally& t, std::size_t count)
{
    net_sendTally& c = transport.report.counts;
    metrics_bump(metrics.datagramsSent, t.ok);
    metrics_bump(metrics.sendFailures, count - t.ok);
    for (int k = 0; k < SYS_SEND_CAUSES; ++k)
        c.failed[k] += t.failed[k];
    if (t.shortSends) {
        c.shortSends += t.shortSends;
        c.shortSent = t.shortSent;
        c.shortLen = t.shortLen;
    }
    for (const sys_addr& a : t.refused)
        refuse(a);
}

void net_sendReportReset() { transport.report = sendReport{}; }

void net_takeRefused(std::vector<sys_addr>& out)
{
    out.swap(transport.report.counts.refused);
    transport.report.counts.refused.clear();
}

void net_setSendHook(net_sendHookFn hook) { transport.sendHook = hook; }

bool net_sendHooked() { return transport.sendHook != nullptr; }

int net_init()
{
    if (!sys_netStart()) {
        sys_print("WinSock:Error - Could not be started\n");
        sys_pause();
        return 0;
    }
    server = sys_udpOpen();
    if (server < 0) {
        report_line("cannot create a UDP socket: %s", sys_udpErrorText().c_str());
        sys_netStop();
        sys_print("WinSock:Error - Socket could not be created\n");
        sys_pause();
        return 0;
    }
    if (!sys_udpBind(server, server_port, server_bindIp)) {
        report_bindFailed(server_bindIp, server_port, sys_udpErrorText());
        sys_udpClose(server);
        server = -1;
        sys_netStop();
        sys_print("WinSock:Error - Socket could not be bound to address\n");
        sys_pause();
        return 0;
    }
    // A larger receive queue than the system's default absorbs the burst
    // of requests that the clients send right after each pass.
    int want = NET_RECEIVE_QUEUE;
    if (const char* env = std::getenv("TARNWICK_RCVBUF"))
        want = std::atoi(env);
    if (want > 0) {
        int got = sys_udpSetReceiveBuffer(server, want);
        if (got >= want)
            report_line("receive queue of %d bytes", got);
        else
            report_line("warning: a receive queue of %d bytes, not the %d asked for: the system caps it "
                        "(on Linux, raise net.core.rmem_max)", got, want);
    } else {
        report_line("receive queue of %d bytes (the system's default)", sys_udpReceiveBuffer(server));
    }
    return -1;
}

bool net_recvWaiting() { return recvWaiting.load(std::memory_order_relaxed); }

int net_recv(int sock, u8* buf, int size, sys_addr& from, int waitMs, net_watchList* watch)
{
    if (transport.rxNext == transport.rxCount) {
        net_flush();
        transport.rxNext = 0;
        transport.rxCount = sys_udpRecvMany(sock, transport.rx, SYS_UDP_BATCH);
        if (transport.rxCount == 0) {
            if (waitMs <= 0)
                return 0;
            recvWaiting.store(true, std::memory_order_relaxed);
            int woke = watch ? sys_localPollWithUdp(sock, net_wakeFd, watch->items, watch->count, waitMs)
                             : sys_udpWait(sock, net_wakeFd, waitMs);
            recvWaiting.store(false, std::memory_order_relaxed);
            if (watch)
                watch->polled = true;
            if (woke == 2)
                sys_wakeClear(net_wakeFd);  // a stop request is a flag the loop reads
            if (woke != 1)
                return 0;
            transport.rxCount = sys_udpRecvMany(sock, transport.rx, SYS_UDP_BATCH);
            if (transport.rxCount == 0)
                return 0;
        }
    }
    const sys_datagram& d = transport.rx[transport.rxNext++];
    metrics_bump(metrics.datagramsReceived);
    if (d.len <= 0 || d.len > size) {
        metrics_drop(d.len == 0 ? DROP_TOO_SHORT : DROP_TOO_LONG);
        return 0;
    }
    std::memcpy(buf, d.data, std::size_t(d.len));
    from = d.addr;
    return d.len;
}

int net_reportSend(int sent, int len, const sys_addr& to)
{
    metrics_bump(sent == len ? metrics.datagramsSent : metrics.sendFailures);
    net_tally(transport.report.counts, sent, len, to);
    return sent <= 0 ? -1 : sent;
}

// A cause is printed at once, then at most once a second with the count of
// the failures since; a lone failure prints its line as it always has.
void net_sendReport(u32 now)
{
    for (int c = 0; c <= SYS_SEND_CAUSES; ++c) {
        net_sendTally& t = transport.report.counts;
        u64 n = c < SYS_SEND_CAUSES ? t.failed[c] : t.shortSends;
        if (n == 0 || (transport.report.printed[c] && sys_elapsed(now, transport.report.lastPrint[c]) < 1000))
            continue;
        transport.report.printed[c] = true;
        transport.report.lastPrint[c] = now;
        if (c == SYS_SEND_CAUSES) {
            t.shortSends = 0;
            if (n == 1)
                sys_print("NetSend:Warning - Send(%d) != a_size(%d)\n", t.shortSent, t.shortLen);
            else
                sys_print("NetSend:Warning - Send(%d) != a_size(%d) (%llu times)\n", t.shortSent, t.shortLen,
                          static_cast<unsigned long long>(n));
            continue;
        }
        t.failed[c] = 0;
        if (n == 1)
            sys_print("NetSend:Error - Send <= 0\n");
        else
            sys_print("NetSend:Error - Send <= 0 (%llu times: %s)\n", static_cast<unsigned long long>(n),
                      sys_sendErrorText(-c - 1));
    }
}

namespace {
// Copies one datagram of at most SYS_UDP_MAX bytes into a queue slot.
int keep(sys_datagram& d, const u8* data, int len, const sys_addr& to)
{
    d.len = len;
    d.addr = to;
    std::memcpy(d.data, data, std::size_t(len));
    return len;
}
}  // namespace

int net_send(int sock, const u8* data, int len, const sys_addr& to)
{
    if (transport.sendHook) {
        transport.sendHook(data, len, to);
        return len;
    }
    if (transport.txCount == SYS_UDP_BATCH || (transport.txCount > 0 && sock != transport.txSock))
        net_flush();
    if (len < 0 || len > SYS_UDP_MAX) {
        net_flush();
        return net_reportSend(sys_udpSend(sock, data, len, to), len, to);
    }
    transport.txSock = sock;
    return keep(transport.tx[transport.txCount++], data, len, to);
}

void net_flush()
{
    if (transport.txCount == 0)
        return;
    int sent[SYS_UDP_BATCH];
    sys_udpSendMany(transport.txSock, transport.tx, transport.txCount, sent);
    for (int i = 0; i < transport.txCount; ++i)
        net_reportSend(sent[i], transport.tx[i].len, transport.tx[i].addr);
    transport.txCount = 0;
}
