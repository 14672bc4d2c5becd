// The server's UDP socket.
#pragma once
#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/types.h"
#include "platform/udp.h"

extern int server;  // the socket descriptor

int net_init();

// Waits at most `waitMs` for one datagram and returns its length (1 to
// `size`); 0 when none came, on an error, for an empty datagram, or when it
// was longer than `size` (it is then gone whole). Datagrams are taken from
// the socket in batches and handed out one per call, in arrival order. Before
// it reads the socket again, and always before it waits, every datagram
// queued by net_send leaves.
int net_recv(int sock, u8* buf, int size, sys_addr& from, int waitMs);

// Queues one datagram for `to`; it leaves, in order with every other, at the
// next net_flush (net_recv flushes, and so does a full queue). Returns `len`.
// A failed or short send is reported when it leaves.
int net_send(int sock, const u8* data, int len, const sys_addr& to);
// Sends every queued datagram.
void net_flush();

// The datagrams of one pass of the world tick. Between net_passBegin and
// net_passEnd, net_send keeps every datagram of the pass; net_passEnd hands
// the pass to the sender thread and returns at once, so the network thread
// goes on receiving and answering while it leaves. Passes leave whole and in
// order: net_passEnd first waits for the pass before (only a pass that took
// longer than the tick to send makes it wait). A large pass is split among a
// few helper threads at the boundaries between recipients (each recipient's
// datagrams leave in order, from one thread). net_passBegin first sends what
// was queued before, so replies leave ahead of the pass; a reply made while
// a pass leaves may overtake some of its datagrams. When no sender thread
// can be started, net_passEnd sends the pass itself.
void net_passBegin();
void net_passEnd();
// How many datagrams the pass being built keeps so far: the index the next
// one takes; NET_PASS_NOT_KEPT when sends are not kept (no pass open, or a
// send hook set).
constexpr std::size_t NET_PASS_NOT_KEPT = ~std::size_t(0);
std::size_t net_passSize();
// Keeps copies of the `count` datagrams of this pass from index `first` on,
// for `to`, each with the little-endian word at byte `at` set to `word`.
void net_passRepeat(std::size_t first, int count, std::size_t at, u32 word, const sys_addr& to);
// A pass should have left this long after it was handed over. Its senders
// share one socket, so each added sender does less than the one before, and
// more of them than it takes to keep to this only take the CPU from the
// network thread (and from any receivers on the same machine). A pass is
// therefore sent by as many threads as the passes before it needed.
constexpr std::chrono::nanoseconds NET_PASS_TARGET = std::chrono::milliseconds(50);
// The senders the next pass wants (0: as many as it has work for, up to
// `most`), after `k` of them sent a pass of `count` datagrams in `took` while
// `wanted` were wanted: more when it was late, as many more as it was late
// by; one fewer when one fewer, each at the same pace, would have been in
// time. Small passes change nothing.
unsigned net_sendersAfter(unsigned wanted, unsigned k, std::size_t count, std::chrono::nanoseconds took, unsigned most);
// Waits until the pass in flight has left and its outcomes are counted.
void net_passWait();
// True while a pass handed to the sender is still leaving.
bool net_passBusy();
// Waits for the pass in flight and ends the sender thread (it starts again
// with the next pass).
void net_senderStop();
// Counts the outcome of one send of `len` bytes that sent `sent` (a
// sys_sendError when below 0). Returns `sent`, or -1 when nothing was sent.
int net_reportSend(int sent, int len);
// Prints what the sends counted since the last report: each cause of failure
// at once, then at most once a second with its count (network thread, at
// tick count `now`).
void net_sendReport(u32 now);
// Forgets what was counted and printed (the loop's start).
void net_sendReportReset();
// Hands over the addresses that a send found can never be reached (at most
// a few hundred since the last call).
void net_takeRefused(std::vector<sys_addr>& out);
// Makes every start of a sender thread fail (tests).
void net_refuseThreadsForTest(bool refuse);
// While held, a pass handed to the sender thread waits there (tests).
void net_holdSenderForTest(bool hold);

// Asks the system for a receive queue of this many bytes at start-up (0
// leaves the system's default); the environment variable TARNWICK_RCVBUF
// overrides it.
constexpr int NET_RECEIVE_QUEUE = 4 << 20;

// Tests capture outgoing datagrams instead of sending them when a hook is set.
using net_sendHookFn = void (*)(const u8* data, int len, const sys_addr& to);
void net_setSendHook(net_sendHookFn hook);

// Source address of the datagram being handled: where its reply goes.
extern sys_addr net_replyAddr;

// Descriptor that wakes a waiting net_recv (written by the signal handler).
extern int net_wakeFd;
