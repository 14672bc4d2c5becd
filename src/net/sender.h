// The pass sender: the datagrams of one pass of the world tick, kept while
// the pass is built and sent by threads of their own while the network
// thread goes on receiving and answering.
#pragma once
#include <chrono>
#include <cstddef>

#include "platform/types.h"
#include "platform/udp.h"

// A pass is a record (net/pass.h): net_passBegin sends what replies were
// queued before, so replies leave ahead of the pass, and gives the record to
// fill; net_passSend hands it to the sender thread in one call and returns
// at once, so the network thread goes on receiving and answering while it
// leaves. Passes leave whole and in order: net_passSend first waits for the
// pass before (only a pass that took longer than the tick to send makes it
// wait). A large pass is split among a few helper threads at the boundaries
// between recipients (each recipient's datagrams leave in order, from one
// thread). A reply made while a pass leaves may overtake some of its
// datagrams. When no sender thread can be started, net_passSend sends the
// pass itself; with a send hook set (tests), the hook gets every datagram.
// A network thread waiting for a pass to leave is woken when it has
// (net_passLeavingWaitMs).
struct net_pass;
net_pass& net_passBegin(int sock);
void net_passSend(net_pass& pass);
// Hands over the pass being filled, if any (a pass cut short).
void net_passEnd();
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
// The most threads that send one pass when the process may use `cores`
// cores: one a core, and no more than twelve share the socket. The network
// thread asks for a short time slice, so it still gets its core at once
// when a request wakes it; one sender fewer than the cores would leave the
// pass short of a core at the sizes where a pass needs all of them.
unsigned net_sendersForCores(unsigned cores);
// How many nice steps the sender threads take below the network thread,
// so it gets a core at once when a request wakes it while they send.
constexpr int NET_SENDER_NICE = 5;
// Waits until the pass in flight has left and its outcomes are counted.
void net_passWait();
// True while a pass handed to the sender is still leaving.
bool net_passBusy();
// How long the network thread may wait on the socket for the pass that is
// leaving: the sender, asked to by this call, wakes it once the pass has
// left, so this only bounds the wait (0 when it has left meanwhile, 1 ms
// when there is no wake handle to wake it by).
int net_passLeavingWaitMs();
