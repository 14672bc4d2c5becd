// The pass record and the one tally of send outcomes.
#include "net/pass.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

// Outcomes -1 down to -SYS_SEND_CAUSES map to slots 0 upward, so -3 counts in slot 2; 0 and
// anything lower share the slot of SYS_SEND_FAILED.
int net_sendCause(int sent) { return sent < 0 && sent >= -SYS_SEND_CAUSES ? -sent - 1 : -SYS_SEND_FAILED - 1; }

void net_tally(net_sendTally& t, int sent, int len, const sys_addr& to)
{
    // Tested first, so an empty datagram that gave 0 counts as sent, not as failed.
    if (sent == len) {
        ++t.ok;
    } else if (sent <= 0) {
        ++t.failed[net_sendCause(sent)];
        // The size test comes before the search, so a full list costs no scan; an address is
        // listed once however often it fails.
        if (sent == SYS_SEND_INVALID && t.refused.size() < NET_REFUSED_MOST &&
            std::find(t.refused.begin(), t.refused.end(), to) == t.refused.end())
            t.refused.push_back(to);
    } else {
        ++t.shortSends;
        t.shortSent = sent;
        t.shortLen = len;
    }
}

namespace {
// Room for one more datagram.
net_passPacket& addPacket(net_pass& p)
{
    // `count` marks the live entries and d.size() the room. Growing may move `d`, so a reference
    // returned earlier is dead after the next call.
    if (p.count == p.d.size()) {
        p.d.resize(p.d.size() * 2 + SYS_UDP_BATCH);
        p.sent.resize(p.d.size());
    }
    return p.d[p.count++];
}
}  // namespace

void net_passClear(net_pass& p, int sock)
{
    // Old entries stay in `d` and `sent`; only those below `count` mean anything.
    p.count = 0;
    p.bodies.clear();
    p.sock = sock;
}

bool net_passAdd(net_pass& p, const u8* data, int len, const sys_addr& to)
{
    if (len < 0 || len > SYS_UDP_MAX)
        return false;
    net_passPacket& d = addPacket(p);
    d.addr = to;
    d.len = u16(len);
    // A 100-byte datagram puts 20 bytes in `head` and 80 in `bodies`; one under 20 bytes has no
    // body.
    d.headLen = u16(std::min(len, NET_HEADER_SIZE));
    std::memcpy(d.head, data, d.headLen);
    d.body = u32(p.bodies.size());
    p.bodies.insert(p.bodies.end(), data + d.headLen, data + len);
    return true;
}

void net_passRepeat(net_pass& p, std::size_t first, int count, std::size_t at, u32 word, const sys_addr& to)
{
    for (int k = 0; k < count; ++k) {
        net_passPacket& d = addPacket(p);
        // Indexed only after addPacket, which may have moved the source.
        d = p.d[first + std::size_t(k)];  // the body stays shared
        d.addr = to;
        if (at + 4 <= d.headLen) {
            le32_write(d.head + at, word);
            continue;
        }
        // The word lies in the body: this copy gets a body of its own.
        std::size_t bodyLen = std::size_t(d.len - d.headLen);
        // Kept as an offset, since the resize below may move the store.
        std::size_t from = d.body;
        d.body = u32(p.bodies.size());
        p.bodies.resize(p.bodies.size() + bodyLen);
        std::memmove(p.bodies.data() + d.body, p.bodies.data() + from, bodyLen);
        le32_write(p.bodies.data() + d.body + (at - d.headLen), word);
    }
}

int net_passCopy(const net_pass& p, std::size_t i, u8* out)
{
    const net_passPacket& d = p.d[i];
    std::memcpy(out, d.head, d.headLen);
    std::memcpy(out + d.headLen, p.bodies.data() + d.body, std::size_t(d.len - d.headLen));
    return d.len;
}

void net_passTally(net_pass& p)
{
    // Starts from zero, so a reused record carries nothing over from its last pass.
    p.tally = net_sendTally{};
    for (std::size_t i = 0; i < p.count; ++i)
        net_tally(p.tally, p.sent[i], p.d[i].len, p.d[i].addr);
}
