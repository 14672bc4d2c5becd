// The server's UDP socket: opened at start-up until it binds, then used by the
// network thread alone. Datagrams come in and go out in batches of one system
// call each, but the loop still sees them one at a time and in order: a
// received batch is handed out one datagram per net_recv, and queued sends
// leave in the order they were made, before the socket is read again.
#include "net/transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/output.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"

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

// A pass of the world tick: its datagrams, how many there are, their socket,
// what each send gave, and what those outcomes add up to. The buffers only
// grow, so a steady server does not allocate per pass.
struct passTally {
    u64 ok = 0;
    u64 failed[SYS_SEND_CAUSES] = {};
    u64 shortSends = 0;
    int shortSent = 0, shortLen = 0;  // the last short send
    std::vector<sys_addr> refused;    // never reachable, at most REFUSED_MOST
};
constexpr std::size_t REFUSED_MOST = 256;

// One datagram of a pass: its own first bytes, and the rest, which the
// members of a frequency share, in the pass's store of bodies.
constexpr int PASS_HEAD = 20;  // the packet header: the uid differs in it
struct passPacket {
    sys_addr addr;
    u32 body;  // where the rest starts in passJob::bodies
    u16 len;   // the whole datagram's length
    u16 headLen;
    u8 head[PASS_HEAD];
};

struct passJob {
    std::vector<passPacket> d;
    std::vector<u8> bodies;
    std::vector<int> sent;
    std::size_t count = 0;
    int sock = -1;
    passTally tally;  // made by the thread that sent it
};

// Which cause a failed send's outcome counts under.
int causeOf(int sent) { return sent < 0 && sent >= -SYS_SEND_CAUSES ? -sent - 1 : -SYS_SEND_FAILED - 1; }

// Room for one more packet in the pass being built.
passPacket& addPacket(passJob& job)
{
    if (job.count == job.d.size()) {
        job.d.resize(job.d.size() * 2 + SYS_UDP_BATCH);
        job.sent.resize(job.d.size());
    }
    return job.d[job.count++];
}

// Adds up what the sends of `job` gave, on the thread that sent it.
void tallyPass(passJob& job)
{
    passTally& t = job.tally;
    t = passTally{};
    for (std::size_t i = 0; i < job.count; ++i) {
        int sent = job.sent[i], len = job.d[i].len;
        if (sent == len) {
            ++t.ok;
        } else if (sent <= 0) {
            ++t.failed[causeOf(sent)];
            if (sent == SYS_SEND_INVALID && t.refused.size() < REFUSED_MOST &&
                std::find(t.refused.begin(), t.refused.end(), job.d[i].addr) == t.refused.end())
                t.refused.push_back(job.d[i].addr);
        } else {
            ++t.shortSends;
            t.shortSent = sent;
            t.shortLen = len;
        }
    }
}
// The network thread fills one while the sender sends the other.
passJob jobs[2];
passJob* building = &jobs[0];
bool passOpen = false;

constexpr std::size_t PASS_SPLIT = 1024;  // datagrams one sender takes at least
constexpr unsigned PASS_SENDERS = 12;     // most threads sending one pass

// Thread creation, refused on demand by tests.
bool refuseThreads = false;
std::thread startThread(void (*body)(unsigned), unsigned arg)
{
    if (refuseThreads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(body, arg);
}

// Each sender takes the datagrams of the recipients whose address hashes to
// it, so all the datagrams for one address leave from one thread, in order.
std::vector<u32> senderList[PASS_SENDERS];
passJob* sending = nullptr;  // the pass the senders work on

void sendList(const std::vector<u32>& list)
{
    sys_gather batch[SYS_UDP_BATCH];
    int sent[SYS_UDP_BATCH];
    const u8* bodies = sending->bodies.data();
    for (std::size_t at = 0; at < list.size();) {
        int n = int(std::min<std::size_t>(list.size() - at, SYS_UDP_BATCH));
        for (int i = 0; i < n; ++i) {
            const passPacket& p = sending->d[list[at + std::size_t(i)]];
            batch[i] = {&p.addr, p.head, bodies + p.body, p.headLen, p.len - p.headLen};
        }
        sys_udpSendGather(sending->sock, batch, n, sent);
        for (int i = 0; i < n; ++i)
            sending->sent[list[at + std::size_t(i)]] = sent[i];
        at += std::size_t(n);
    }
}

// The helper threads: each waits for a new generation that needs it, sends
// its list and counts itself done. Helpers a pass does not need sleep on.
struct passHelpers {
    std::mutex m;
    std::condition_variable start[PASS_SENDERS], done;
    unsigned generation = 0;
    unsigned needed = 0;  // helpers 1 to `needed` send this generation
    unsigned pending = 0;
    unsigned started = 0;
    unsigned firstSeen[PASS_SENDERS] = {};  // the generation helper k starts after
};
// Never destroyed: the helpers wait on it until the process ends, and a
// condition variable cannot be destroyed under its waiters.
passHelpers& helpers = *new passHelpers;

void helperBody(unsigned k)
{
    char name[16];
    std::snprintf(name, sizeof name, "send %u", k);
    sys_threadName(name);
    unsigned seen;
    {
        std::lock_guard<std::mutex> lock(helpers.m);
        seen = helpers.firstSeen[k];
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(helpers.m);
            helpers.start[k].wait(lock, [&] { return helpers.generation != seen && k <= helpers.needed; });
            seen = helpers.generation;
        }
        sendList(senderList[k]);
        std::lock_guard<std::mutex> lock(helpers.m);
        if (--helpers.pending == 0)
            helpers.done.notify_one();
    }
}

// Senders the last pass's time asked for (sender thread).
unsigned sendersWanted = 0;  // 0: none measured yet

unsigned mostSenders()
{
    static const unsigned cores = std::thread::hardware_concurrency();  // reads /sys: once
    return std::max(1u, std::min(PASS_SENDERS, cores));
}

// Threads to send a pass of `count` datagrams: one on a single core, only as
// many as the pass has work for, and no more than the last passes needed to
// leave in time.
unsigned sendersFor(std::size_t count)
{
    unsigned byWork = unsigned(std::clamp<std::size_t>(count / PASS_SPLIT, 1, mostSenders()));
    return sendersWanted ? std::min(byWork, sendersWanted) : byWork;
}

u32 addrHash(const sys_addr& a)
{
    u32 h = 2166136261u;  // FNV-1a over port and address
    for (int i = 2; i < 8; ++i)
        h = (h ^ a[std::size_t(i)]) * 16777619u;
    return h;
}

// Starts helpers until `k - 1` run; returns how many senders there are,
// the caller included, when some could not be started.
unsigned startHelpers(unsigned k)
{
    std::lock_guard<std::mutex> lock(helpers.m);
    while (helpers.started < k - 1) {
        helpers.firstSeen[helpers.started + 1] = helpers.generation;
        try {
            startThread(helperBody, helpers.started + 1).detach();
        } catch (const std::system_error&) {
            break;
        }
        ++helpers.started;
    }
    return std::min(k, helpers.started + 1);
}

// Sends every datagram of `job` from the calling thread and `k - 1` helpers.
void sendSplit(passJob& job, unsigned k)
{
    sending = &job;
    if (job.sent.size() < job.count)
        job.sent.resize(job.d.size());
    for (unsigned i = 0; i < PASS_SENDERS; ++i)
        senderList[i].clear();
    for (std::size_t i = 0; i < job.count; ++i)
        senderList[k == 1 ? 0 : addrHash(job.d[i].addr) % k].push_back(u32(i));
    if (k == 1) {
        sendList(senderList[0]);
        return;
    }
    // Helper j sends list j.
    {
        std::lock_guard<std::mutex> lock(helpers.m);
        helpers.needed = helpers.pending = k - 1;
        ++helpers.generation;
    }
    for (unsigned j = 1; j < k; ++j)
        helpers.start[j].notify_one();
    sendList(senderList[0]);
    std::unique_lock<std::mutex> lock(helpers.m);
    helpers.done.wait(lock, [] { return helpers.pending == 0; });
}

// Sends every datagram of `job`, and learns from the time it took how many
// senders the next pass wants.
void sendPass(passJob& job)
{
    auto began = std::chrono::steady_clock::now();
    unsigned k = startHelpers(sendersFor(job.count));
    sendSplit(job, k);
    sendersWanted = net_sendersAfter(sendersWanted, k, job.count, std::chrono::steady_clock::now() - began, mostSenders());
}

// The sender thread takes whole passes one after the other, so passes leave
// in order while the network thread goes on receiving and answering.
struct passSender {
    std::mutex m;
    std::condition_variable posted, finished;
    passJob* job = nullptr;  // handed over and not sent yet
    bool stop = false;
    bool held = false;       // tests: a pass handed over waits
    bool warned = false;     // the first failure to start it was reported
    std::thread thread;
};
passSender& sender = *new passSender;

void senderBody(unsigned)
{
    sys_threadName("send");
    std::unique_lock<std::mutex> lock(sender.m);
    for (;;) {
        sender.posted.wait(lock, [] { return (sender.job && !sender.held) || sender.stop; });
        if (!sender.job)
            return;
        passJob* job = sender.job;
        lock.unlock();
        sendPass(*job);
        tallyPass(*job);
        lock.lock();
        sender.job = nullptr;
        sender.finished.notify_all();
    }
}

// Outcomes of sends not reported yet (network thread).
struct sendReport {
    passTally counts;
    u32 lastPrint[SYS_SEND_CAUSES + 1] = {};
    bool printed[SYS_SEND_CAUSES + 1] = {};
};
sendReport report;

void refuse(const sys_addr& to)
{
    std::vector<sys_addr>& r = report.counts.refused;
    if (r.size() < REFUSED_MOST && std::find(r.begin(), r.end(), to) == r.end())
        r.push_back(to);
}

// Counts the outcomes of a pass that has left, from its tally.
void reportPass(const passJob& job)
{
    const passTally& t = job.tally;
    passTally& c = report.counts;
    metrics_bump(metrics.datagramsSent, t.ok);
    metrics_bump(metrics.sendFailures, job.count - t.ok);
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

// The pass handed to the sender and not counted yet (network thread).
passJob* inFlight = nullptr;

// Waits for the pass in flight and counts its outcomes.
void finishPass()
{
    if (!inFlight)
        return;
    {
        std::unique_lock<std::mutex> lock(sender.m);
        sender.finished.wait(lock, [] { return sender.job == nullptr; });
    }
    reportPass(*inFlight);
    inFlight->count = 0;
    inFlight = nullptr;
}

// Hands `job` to the sender thread, starting it when it does not run.
// Returns false when no thread could be started.
bool postPass(passJob* job)
{
    std::lock_guard<std::mutex> lock(sender.m);
    if (!sender.thread.joinable()) {
        try {
            sender.stop = false;
            sender.thread = startThread(senderBody, 0);
        } catch (const std::system_error& e) {
            if (!sender.warned)
                report_line("no sender thread (%s); passes are sent by the network thread", e.what());
            sender.warned = true;
            return false;
        }
    }
    sender.job = job;
    inFlight = job;
    sender.posted.notify_one();
    return true;
}
}  // namespace

unsigned net_sendersAfter(unsigned wanted, unsigned k, std::size_t count, std::chrono::nanoseconds took, unsigned most)
{
    if (count < PASS_SPLIT)
        return wanted;  // a small pass says little about a large one
    if (took > NET_PASS_TARGET) {
        // Late: at least one more, or as many more as it was late by.
        auto scaled = (u64(k) * u64(took.count()) + u64(NET_PASS_TARGET.count()) - 1) / u64(NET_PASS_TARGET.count());
        return unsigned(std::min<u64>(most, std::max<u64>(k + 1, scaled)));
    }
    if (!wanted)
        wanted = k;
    if (k > 1 && k == wanted && took * k < NET_PASS_TARGET * (k - 1))
        return k - 1;
    return wanted;
}

void net_passBegin()
{
    net_flush();
    passOpen = true;
    building->count = 0;
    building->bodies.clear();
    building->sock = -1;
}

void net_passEnd()
{
    passOpen = false;
    finishPass();
    passJob* job = building;
    if (job->count == 0)
        return;
    if (postPass(job)) {
        building = job == &jobs[0] ? &jobs[1] : &jobs[0];
        return;
    }
    sendPass(*job);
    tallyPass(*job);
    reportPass(*job);
    job->count = 0;
}

void net_passWait() { finishPass(); }

std::size_t net_passSize() { return passOpen && !sendHook ? building->count : NET_PASS_NOT_KEPT; }

void net_passRepeat(std::size_t first, int count, std::size_t at, u32 word, const sys_addr& to)
{
    passJob& job = *building;
    for (int k = 0; k < count; ++k) {
        passPacket& d = addPacket(job);
        d = job.d[first + std::size_t(k)];  // the body stays shared
        d.addr = to;
        if (at + 4 <= d.headLen) {
            le32_write(d.head + at, word);
            continue;
        }
        // The word lies in the body: this copy gets a body of its own.
        std::size_t bodyLen = std::size_t(d.len - d.headLen);
        std::size_t from = d.body;
        d.body = u32(job.bodies.size());
        job.bodies.resize(job.bodies.size() + bodyLen);
        std::memmove(job.bodies.data() + d.body, job.bodies.data() + from, bodyLen);
        le32_write(job.bodies.data() + d.body + (at - d.headLen), word);
    }
}

bool net_passBusy()
{
    if (!inFlight)
        return false;
    std::lock_guard<std::mutex> lock(sender.m);
    return sender.job != nullptr;
}

void net_senderStop()
{
    finishPass();
    {
        std::lock_guard<std::mutex> lock(sender.m);
        if (!sender.thread.joinable())
            return;
        sender.stop = true;
        sender.posted.notify_one();
    }
    sender.thread.join();
}

void net_sendReportReset() { report = sendReport{}; }

void net_refuseThreadsForTest(bool refuse) { refuseThreads = refuse; }

void net_holdSenderForTest(bool hold)
{
    std::lock_guard<std::mutex> lock(sender.m);
    sender.held = hold;
    sender.posted.notify_all();
}

void net_takeRefused(std::vector<sys_addr>& out)
{
    out.swap(report.counts.refused);
    report.counts.refused.clear();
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
    passTally& c = report.counts;
    if (sent <= 0) {
        ++c.failed[causeOf(sent)];
        return -1;
    }
    if (sent != len) {
        ++c.shortSends;
        c.shortSent = sent;
        c.shortLen = len;
    }
    return sent;
}

// A cause is printed at once, then at most once a second with the count of
// the failures since; a lone failure prints its line as it always has.
void net_sendReport(u32 now)
{
    for (int c = 0; c <= SYS_SEND_CAUSES; ++c) {
        passTally& t = report.counts;
        u64 n = c < SYS_SEND_CAUSES ? t.failed[c] : t.shortSends;
        if (n == 0 || (report.printed[c] && sys_elapsed(now, report.lastPrint[c]) < 1000))
            continue;
        report.printed[c] = true;
        report.lastPrint[c] = now;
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
    if (sendHook) {
        sendHook(data, len, to);
        return len;
    }
    passJob& job = *building;
    if (passOpen && len >= 0 && len <= SYS_UDP_MAX && (job.sock == -1 || job.sock == sock)) {
        job.sock = sock;
        passPacket& d = addPacket(job);
        d.addr = to;
        d.len = u16(len);
        d.headLen = u16(std::min(len, PASS_HEAD));
        std::memcpy(d.head, data, d.headLen);
        d.body = u32(job.bodies.size());
        job.bodies.insert(job.bodies.end(), data + d.headLen, data + len);
        return len;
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
    for (int i = 0; i < txCount; ++i) {
        net_reportSend(sent[i], tx[i].len);
        if (sent[i] == SYS_SEND_INVALID)
            refuse(tx[i].addr);
    }
    txCount = 0;
}
