// The server's UDP socket: opened at start-up until it binds, then used by the
// network thread alone. Datagrams come in and go out in batches of one system
// call each, but the loop still sees them one at a time and in order: a
// received batch is handed out one datagram per net_recv, and queued sends
// leave in the order they were made, before the socket is read again.
#include "net/transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "server/config.h"
#include "server/metrics.h"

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

// The pass being sent: its datagrams, how many there are, their socket and
// what each send gave. The buffers only grow, so a steady server does not
// allocate per pass.
bool passOpen = false;
std::vector<sys_datagram> pass;
std::vector<int> passSent;
std::size_t passCount = 0;
int passSock = -1;

constexpr std::size_t PASS_SPLIT = 1024;  // datagrams one sender takes at least
constexpr unsigned PASS_SENDERS = 6;      // most threads sending one pass

// Each sender takes the datagrams of the recipients whose address hashes to
// it, so all the datagrams for one address leave from one thread, in order.
std::vector<u32> senderList[PASS_SENDERS];

void sendList(const std::vector<u32>& list)
{
    const sys_datagram* batch[SYS_UDP_BATCH];
    int sent[SYS_UDP_BATCH];
    for (std::size_t at = 0; at < list.size();) {
        int n = int(std::min<std::size_t>(list.size() - at, SYS_UDP_BATCH));
        for (int i = 0; i < n; ++i)
            batch[i] = &pass[list[at + std::size_t(i)]];
        sys_udpSendMany(passSock, batch, n, sent);
        for (int i = 0; i < n; ++i)
            passSent[list[at + std::size_t(i)]] = sent[i];
        at += std::size_t(n);
    }
}

// The helper threads: each waits for a new generation, sends its list and
// counts itself done.
struct passHelpers {
    std::mutex m;
    std::condition_variable start, done;
    unsigned generation = 0;
    unsigned pending = 0;
    unsigned started = 0;
};
// Never destroyed: the helpers wait on it until the process ends, and a
// condition variable cannot be destroyed under its waiters.
passHelpers& helpers = *new passHelpers;

void helperBody(unsigned k)
{
    unsigned seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(helpers.m);
            helpers.start.wait(lock, [&] { return helpers.generation != seen; });
            seen = helpers.generation;
        }
        sendList(senderList[k]);
        std::lock_guard<std::mutex> lock(helpers.m);
        if (--helpers.pending == 0)
            helpers.done.notify_one();
    }
}

// Threads to send a pass of `count` datagrams: one on a single core, and
// only as many as the pass has work for.
unsigned sendersFor(std::size_t count)
{
    static const unsigned cores = std::thread::hardware_concurrency();  // reads /sys: once
    unsigned most = std::max(1u, std::min(PASS_SENDERS, cores));
    return unsigned(std::clamp<std::size_t>(count / PASS_SPLIT, 1, most));
}

u32 addrHash(const sys_addr& a)
{
    u32 h = 2166136261u;  // FNV-1a over port and address
    for (int i = 2; i < 8; ++i)
        h = (h ^ a[std::size_t(i)]) * 16777619u;
    return h;
}

void sendPass()
{
    unsigned k = sendersFor(passCount);
    for (unsigned i = 0; i < k; ++i)
        senderList[i].clear();
    for (std::size_t i = 0; i < passCount; ++i)
        senderList[k == 1 ? 0 : addrHash(pass[i].addr) % k].push_back(u32(i));
    if (k == 1) {
        sendList(senderList[0]);
        return;
    }
    // Helper j sends list j; the lists of helpers this pass does not need
    // are empty.
    for (unsigned i = k; i < PASS_SENDERS; ++i)
        senderList[i].clear();
    {
        std::lock_guard<std::mutex> lock(helpers.m);
        while (helpers.started < k - 1) {
            std::thread(helperBody, helpers.started + 1).detach();
            ++helpers.started;
        }
        helpers.pending = helpers.started;
        ++helpers.generation;
    }
    helpers.start.notify_all();
    sendList(senderList[0]);
    std::unique_lock<std::mutex> lock(helpers.m);
    helpers.done.wait(lock, [] { return helpers.pending == 0; });
}
}  // namespace

void net_passBegin()
{
    net_flush();
    passOpen = true;
    passCount = 0;
    passSock = -1;
}

void net_passEnd()
{
    passOpen = false;
    if (passCount == 0)
        return;
    sendPass();
    for (std::size_t i = 0; i < passCount; ++i)
        net_reportSend(passSent[i], pass[i].len);
    passCount = 0;
}

void net_setSendHook(net_sendHookFn hook) { sendHook = hook; }

int net_init()
{
    if (!sys_netStart()) {
        sys_print("WinSock:Error - Could not be started\n");
        sys_pause();
        return 0;
    }
    server = sys_udpOpen();
    if (server < 0) {
        sys_netStop();
        sys_print("WinSock:Error - Socket could not be created\n");
        sys_pause();
        return 0;
    }
    if (!sys_udpBind(server, server_port, server_bindIp)) {
        sys_udpClose(server);
        server = -1;
        sys_netStop();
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
    sys_netStop();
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
    metrics_bump(metrics.datagramsReceived);
    if (d.len <= 0 || d.len > size) {
        metrics_drop(d.len == 0 ? DROP_TOO_SHORT : DROP_TOO_LONG);
        return 0;
    }
    std::memcpy(buf, d.data, std::size_t(d.len));
    from = d.addr;
    return d.len;
}

int net_reportSend(int sent, int len)
{
    metrics_bump(sent == len ? metrics.datagramsSent : metrics.sendFailures);
    if (sent <= 0) {
        sys_print("NetSend:Error - Send <= 0\n");
        return -1;
    }
    if (sent != len)
        sys_print("NetSend:Warning - Send(%d) != a_size(%d)\n", sent, len);
    return sent;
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
    if (sendHook) {
        sendHook(data, len, to);
        return len;
    }
    if (passOpen && len >= 0 && len <= SYS_UDP_MAX && (passSock == -1 || passSock == sock)) {
        if (passCount == pass.size()) {
            pass.resize(pass.size() * 2 + SYS_UDP_BATCH);
            passSent.resize(pass.size());
        }
        passSock = sock;
        return keep(pass[passCount++], data, len, to);
    }
    if (txCount == SYS_UDP_BATCH || (txCount > 0 && sock != txSock))
        net_flush();
    if (len < 0 || len > SYS_UDP_MAX) {
        net_flush();
        return net_reportSend(sys_udpSend(sock, data, len, to), len);
    }
    txSock = sock;
    return keep(tx[txCount++], data, len, to);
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
