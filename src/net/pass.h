// A pass of the world tick as one record: tick.cpp fills it with the
// datagrams of every user who takes the pass and hands it to the sender
// (net/sender.h) in one call. Each datagram keeps its own header and points
// at a body in the pass's store, which the members of a frequency share.
// The outcomes of sends, of a pass's or of the replies', add up in one tally.
#pragma once
#include <cstddef>
#include <vector>

#include "net/packet.h"
#include "platform/types.h"
#include "platform/udp.h"

// What sends gave: the successes, the failures by cause, the last short
// send, and the addresses that can never be reached.
struct net_sendTally {
    u64 ok = 0;
    u64 failed[SYS_SEND_CAUSES] = {};
    u64 shortSends = 0;
    int shortSent = 0, shortLen = 0;  // the last short send
    std::vector<sys_addr> refused;    // never reachable, at most NET_REFUSED_MOST
};
constexpr std::size_t NET_REFUSED_MOST = 256;

// Which cause a failed send's outcome (`sent` at or below 0) counts under.
int net_sendCause(int sent);
// Counts one send of `len` bytes to `to` that gave `sent`.
void net_tally(net_sendTally& t, int sent, int len, const sys_addr& to);

// One datagram of a pass: its own header, and the rest in the pass's bodies.
struct net_passPacket {
    sys_addr addr;
    u32 body;  // where the rest starts in net_pass::bodies
    u16 len;   // the whole datagram's length
    u16 headLen;
    u8 head[NET_HEADER_SIZE];  // the uid differs in it
};

// The buffers only grow, so a steady server does not allocate per pass.
struct net_pass {
    std::vector<net_passPacket> d;
    std::vector<u8> bodies;
    std::vector<int> sent;  // what each send gave
    std::size_t count = 0;  // datagrams kept
    int sock = -1;
    net_sendTally tally;  // of `sent`, made by the thread that sent it
};

// Empties `p` for a pass on `sock`.
void net_passClear(net_pass& p, int sock);
// Keeps one datagram for `to`; false when it is longer than a datagram may be.
bool net_passAdd(net_pass& p, const u8* data, int len, const sys_addr& to);
// Keeps copies of the `count` datagrams from index `first` on, for `to`,
// each with the little-endian word at byte `at` set to `word`.
void net_passRepeat(net_pass& p, std::size_t first, int count, std::size_t at, u32 word, const sys_addr& to);
// Datagram `i` whole, into `out` (SYS_UDP_MAX bytes); returns its length.
int net_passCopy(const net_pass& p, std::size_t i, u8* out);
// Fills p.tally from p.sent.
void net_passTally(net_pass& p);
