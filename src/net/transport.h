// The server's UDP socket: datagrams taken in batches, replies queued and
// sent in batches, and the reports of failed sends, its own and those the
// pass sender (net/sender.h) counts here.
#pragma once
#include <cstddef>
#include <vector>

#include "net/pass.h"
#include "platform/types.h"
#include "platform/local.h"
#include "platform/udp.h"

extern int server;  // the socket descriptor

int net_init();

// Waits at most `waitMs` for one datagram and returns its length (1 to
// `size`); 0 when none came, on an error, for an empty datagram, or when it
// was longer than `size` (it is then gone whole). Datagrams are taken from
// the socket in batches and handed out one per call, in arrival order. Before
// it reads the socket again, and always before it waits, every datagram
// queued by net_send leaves.
// With `watch`, a wait also takes its local sockets (sys_localPollWithUdp)
// and sets their flags; `watch->polled` says whether it waited.
struct net_watchList {
    sys_pollItem* items = nullptr;
    std::size_t count = 0;
    bool polled = false;
};
int net_recv(int sock, u8* buf, int size, sys_addr& from, int waitMs, net_watchList* watch = nullptr);
// True while the network thread waits in net_recv: from before its wait
// until it runs again after it (any thread may ask). With a datagram in the
// socket it means the thread was woken and has not got a core yet.
bool net_recvWaiting();

// Queues one datagram for `to`; it leaves, in order with every other, at the
// next net_flush (net_recv flushes, and so does a full queue). Returns `len`.
// A failed or short send is reported when it leaves.
int net_send(int sock, const u8* data, int len, const sys_addr& to);
// Sends every queued datagram.
void net_flush();

// Counts the outcome of one send of `len` bytes to `to` that sent `sent` (a
// sys_sendError when below 0). Returns `sent`, or -1 when nothing was sent.
int net_reportSend(int sent, int len, const sys_addr& to);
// Prints what the sends counted since the last report: each cause of failure
// at once, then at most once a second with its count (network thread, at
// tick count `now`).
void net_sendReport(u32 now);
// Forgets what was counted and printed (the loop's start).
void net_sendReportReset();
// Hands over the addresses that a send found can never be reached (at most
// a few hundred since the last call).
void net_takeRefused(std::vector<sys_addr>& out);
// Counts the outcomes of a pass of `count` datagrams that has left (network
// thread), for the next net_sendReport.
void net_countPass(const net_sendTally& t, std::size_t count);

// Asks the system for a receive queue of this many bytes at start-up (0
// leaves the system's default); the environment variable TARNWICK_RCVBUF
// overrides it.
constexpr int NET_RECEIVE_QUEUE = 4 << 20;

// Tests capture outgoing datagrams instead of sending them when a hook is set.
using net_sendHookFn = void (*)(const u8* data, int len, const sys_addr& to);
void net_setSendHook(net_sendHookFn hook);
bool net_sendHooked();

// Source address of the datagram being handled: where its reply goes.
extern sys_addr net_replyAddr;

// Descriptor that wakes a waiting net_recv: signalled by a stop request and
// by the pass sender once a pass has left; net_recv clears it when it wakes.
extern int net_wakeFd;
