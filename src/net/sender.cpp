// The pass sender. The network thread builds a pass into one of two buffers
// while the sender thread sends the other; a large pass is split among a
// few helper threads. Every one of them is a background worker
// (core/worker.h): each waits for its job, none polls.
#include "net/sender.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/worker.h"
#include "net/packet.h"
#include "net/pass.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/system.h"
#include "platform/wake.h"
#include "core/events.h"
#include "net/net_testing.h"

namespace {


constexpr std::size_t PASS_SPLIT = 1024;  // datagrams one sender takes at least
constexpr unsigned PASS_SENDERS = 12;     // most threads sending one pass

// Tests: a pass handed over waits while held.
struct holdSwitch {
    std::mutex m;
    std::condition_variable changed;
    bool held = false;
};

// The pass sender's state, one record. Its workers are never destroyed: a
// worker left running at exit must outlive its thread.
struct sender_state {
    // The network thread's: it fills one pass while the sender sends the
    // other; the pass handed to the sender and not counted yet.
    net_pass jobs[2];
    net_pass* building = &jobs[0];
    bool passOpen = false;
    net_pass* inFlight = nullptr;
    bool senderStarted = false;
    bool senderWarned = false;  // the first failure to start it was reported
    bool refuseThreads = false;  // tests: every worker start fails
    // The sender thread takes whole passes one after the other, so passes
    // leave in order while the network thread goes on receiving and
    // answering.
    worker& sender = *new worker;
    std::atomic<bool> leaving{false};     // a pass handed over has not left yet
    std::atomic<bool> wakeWanted{false};  // the network thread waits for it to have left
    // The sender thread's: each sender takes the datagrams of the
    // recipients whose address hashes to it, so all the datagrams for one
    // address leave from one thread, in order; helper k (1 to
    // PASS_SENDERS - 1) sends list k of a pass that needs it.
    std::vector<u32> senderList[PASS_SENDERS];
    net_pass* sending = nullptr;  // the pass the senders work on
    worker* const helpers = new worker[PASS_SENDERS];
    unsigned helpersStarted = 0;  // helpers 1 to this run
    unsigned sendersWanted = 0;   // the last pass's time asked for; 0: none measured yet
    holdSwitch& hold = *new holdSwitch;
};
sender_state senders;

// A sender gives way to the network thread: woken by a request while every
// core sends, that thread gets one at once instead of after a sender's time
// slice (on two cores at 6,000 online this took the probe's p99 from 1.6 to
// 2.8 ms to 0.2 to 0.3 ms). How far it gives way: NET_SENDER_NICE, or the
// environment variable TARNWICK_SENDER_NICE (0 keeps the senders beside the
// network thread, for a machine whose other work could starve them: ten
// steps already let other processes on the same cores stretch passes).
int senderNice()
{
    static const int steps = [] {
        const char* env = std::getenv("TARNWICK_SENDER_NICE");
        return env ? std::atoi(env) : NET_SENDER_NICE;
    }();
    return steps;
}

// Worker starts, refused on demand by tests.
void startWorker(worker& w, const char* name)
{
    if (senders.refuseThreads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    worker_start(w, name);
    if (int steps = senderNice(); steps > 0)
        worker_post(w, [steps] { sys_threadYieldToOthers(steps); });
}

// Waits until `w` has run everything it was given.
void waitIdle(worker& w)
{
    while (!worker_idle(w, 60000)) {
    }
}


// Between its batches a sender lets the network thread run if it waits for
// a core: woken by a request while every core sends, it is not always given
// one at once (on Linux, after it ran a while, it could wait out most of a
// sender's time slice: replies 2 to 4 ms late on two cores at 6,000 online).
// A batch is a few hundred microseconds of sending. Only then: a sender that
// gave way after every batch would, on a busy machine, lose its share of the
// cores to other programs (Linux charges each yield as a whole time slice).
void giveWayToNetworkThread(int sock)
{
    if (net_recvWaiting() && sys_udpWait(sock, -1, 0) == 1)
        sys_threadLetOthersRun();
}

void sendList(const std::vector<u32>& list)
{
    sys_gather batch[SYS_UDP_BATCH];
    int sent[SYS_UDP_BATCH];
    const u8* bodies = senders.sending->bodies.data();
    for (std::size_t at = 0; at < list.size();) {
        int n = int(std::min<std::size_t>(list.size() - at, SYS_UDP_BATCH));
        for (int i = 0; i < n; ++i) {
            const net_passPacket& p = senders.sending->d[list[at + std::size_t(i)]];
            batch[i] = {&p.addr, p.head, bodies + p.body, p.headLen, p.len - p.headLen};
        }
        sys_udpSendGather(senders.sending->sock, batch, n, sent);
        for (int i = 0; i < n; ++i)
            senders.sending->sent[list[at + std::size_t(i)]] = sent[i];
        at += std::size_t(n);
        giveWayToNetworkThread(senders.sending->sock);
    }
}

const char* const HELPER_NAMES[PASS_SENDERS] = {"send",   "send 1", "send 2", "send 3", "send 4",  "send 5",
                                                "send 6", "send 7", "send 8", "send 9", "send 10", "send 11"};


// The environment variable TARNWICK_SENDERS, when a number from 1 on, sets
// the most in place of the count made from the cores.
unsigned mostSenders()
{
    static const unsigned most = [] {
        const char* env = std::getenv("TARNWICK_SENDERS");
        int asked = env ? std::atoi(env) : 0;
        if (asked > 0)
            return std::min(unsigned(asked), PASS_SENDERS);
        return net_sendersForCores(sys_usableCores());  // reads /proc and /sys: once
    }();
    return most;
}

// Threads to send a pass of `count` datagrams: one on a single core, only as
// many as the pass has work for, and no more than the last passes needed to
// leave in time.
unsigned sendersFor(std::size_t count)
{
    unsigned byWork = unsigned(std::clamp<std::size_t>(count / PASS_SPLIT, 1, mostSenders()));
    return senders.sendersWanted ? std::min(byWork, senders.sendersWanted) : byWork;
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
    while (senders.helpersStarted < k - 1) {
        try {
            startWorker(senders.helpers[senders.helpersStarted + 1], HELPER_NAMES[senders.helpersStarted + 1]);
        } catch (const std::system_error&) {
            break;
        }
        ++senders.helpersStarted;
    }
    return std::min(k, senders.helpersStarted + 1);
}

// Sends every datagram of `job` from the calling thread and `k - 1` helpers.
void sendSplit(net_pass& job, unsigned k)
{
    senders.sending = &job;
    if (job.sent.size() < job.count)
        job.sent.resize(job.d.size());
    for (unsigned i = 0; i < PASS_SENDERS; ++i)
        senders.senderList[i].clear();
    for (std::size_t i = 0; i < job.count; ++i)
        senders.senderList[k == 1 ? 0 : addrHash(job.d[i].addr) % k].push_back(u32(i));
    for (unsigned j = 1; j < k; ++j)
        if (!worker_post(senders.helpers[j], [j] { sendList(senders.senderList[j]); }))
            sendList(senders.senderList[j]);
    sendList(senders.senderList[0]);
    for (unsigned j = 1; j < k; ++j)
        waitIdle(senders.helpers[j]);
}

// Sends every datagram of `job`, and learns from the time it took how many
// senders the next pass wants.
void sendPass(net_pass& job)
{
    auto began = std::chrono::steady_clock::now();
    unsigned k = startHelpers(sendersFor(job.count));
    sendSplit(job, k);
    senders.sendersWanted =
        net_sendersAfter(senders.sendersWanted, k, job.count, std::chrono::steady_clock::now() - began, mostSenders());
}


void waitWhileHeld()
{
    std::unique_lock<std::mutex> lock(senders.hold.m);
    senders.hold.changed.wait(lock, [] { return !senders.hold.held; });
}


// Waits for the pass in flight and counts its outcomes.
void finishPass()
{
    if (!senders.inFlight)
        return;
    waitIdle(senders.sender);
    net_countPass(senders.inFlight->tally, senders.inFlight->count);
    senders.inFlight->count = 0;
    senders.inFlight = nullptr;
}

// Hands `job` to the sender thread, starting it when it does not run.
// Returns false when no thread could be started.
bool postPass(net_pass* job)
{
    if (!senders.senderStarted) {
        try {
            startWorker(senders.sender, "send");
        } catch (const std::system_error& e) {
            if (!senders.senderWarned)
                report_line("no sender thread (%s); passes are sent by the network thread", e.what());
            senders.senderWarned = true;
            return false;
        }
        senders.senderStarted = true;
    }
    senders.leaving.store(true);
    senders.inFlight = job;
    bool posted = worker_post(senders.sender, [job] {
        waitWhileHeld();
        sendPass(*job);
        net_passTally(*job);
        senders.leaving.store(false);
        if (senders.wakeWanted.exchange(false))
            sys_wakeSignal(net_wakeFd);  // a due pass waits for this one
    });
    if (posted)
        return true;
    senders.leaving.store(false);
    senders.inFlight = nullptr;
    return false;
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

unsigned net_sendersForCores(unsigned cores) { return std::clamp(cores, 1u, PASS_SENDERS); }

net_pass& net_passBegin(int sock)
{
    net_flush();
    senders.passOpen = true;
    net_passClear(*senders.building, sock);
    return *senders.building;
}

void net_passSend(net_pass& pass)
{
    if (!senders.passOpen || &pass != senders.building)
        return;  // handed over already
    senders.passOpen = false;
    finishPass();
    if (pass.count == 0)
        return;
    if (net_sendHooked()) {  // tests: the hook sees every datagram, in order
        u8 d[SYS_UDP_MAX];
        for (std::size_t i = 0; i < pass.count; ++i)
            net_send(pass.sock, d, net_passCopy(pass, i, d), pass.d[i].addr);
        pass.count = 0;
        return;
    }
    if (postPass(&pass)) {
        senders.building = &pass == &senders.jobs[0] ? &senders.jobs[1] : &senders.jobs[0];
        return;
    }
    sendPass(pass);
    net_passTally(pass);
    net_countPass(pass.tally, pass.count);
    pass.count = 0;
}

void net_passEnd() { net_passSend(*senders.building); }

void net_passWait() { finishPass(); }

bool net_passBusy() { return senders.inFlight && senders.leaving.load(); }

int net_passLeavingWaitMs()
{
    if (net_wakeFd < 0)
        return 1;
    // Asked for before looking again: either the sender sees the wish or
    // this sees the pass gone.
    senders.wakeWanted.store(true);
    return senders.leaving.load() ? 100 : 0;
}

void net_senderStop()
{
    finishPass();
    if (senders.senderStarted)
        worker_stop(senders.sender, 60000);
    senders.senderStarted = false;
    for (unsigned k = 1; k <= senders.helpersStarted; ++k)
        worker_stop(senders.helpers[k], 60000);
    senders.helpersStarted = 0;
}

void net_refuseThreadsForTest(bool refuse) { senders.refuseThreads = refuse; }

void net_holdSenderForTest(bool on)
{
    std::lock_guard<std::mutex> lock(senders.hold.m);
    senders.hold.held = on;
    senders.hold.changed.notify_all();
}
