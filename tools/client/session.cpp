/*
 * Turns datagrams from the server into serverPacket values and repeats a request until a fitting
 * reply arrives or the tries run out. A builder writes the request into the shared net_packet
 * buffer and client_exchange sends it, so nothing else may build a packet between those two steps.
 * Incoming data passes through client_recv, which drops what client_parse rejects, and
 * client_exchange then matches stamp and type. The remaining helpers fill fixed-size text fields,
 * make received text printable and choose stamps.
 */
#include "client/session.h"

#include <cstring>

#include "common/cli.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"

// Fields follow the header without gaps, from the highest flag bit to the lowest, so each position
// depends on the sizes of the fields before it. On false, out may already be partly filled.
bool client_parse(const u8* data, int len, serverPacket& out)
{
    if (len < NET_HEADER_SIZE || len > NET_MAX_DATAGRAM)
        return false;
    // Fields the packet does not carry read as zero, and nothing remains from an earlier packet
    // when the caller reuses out.
    std::memset(&out, 0, sizeof out);
    out.tag = le32_read(data);
    out.stamp = le32_read(data + 4);
    out.uid = le32_read(data + 8);
    out.type = le32_read(data + 12);
    out.flags = le32_read(data + 16);
    int at = NET_HEADER_SIZE;
    for (u32 bit = 0x80000000u; bit; bit >>= 1) {
        if (!(out.flags & bit))
            continue;
        int size = net_fieldWireSize(bit);
        // Checked before the field is read, so a flag without its bytes behind it cannot cause a
        // read past len.
        if (at + size > len)
            return false;
        const u8* p = data + at;
        switch (bit) {
        case FIELD_UID: out.uidField = le32_read(p); break;
        case FIELD_NAME: std::memcpy(out.name, p, 16); break;
        case FIELD_HASH: std::memcpy(out.hash, p, 8); break;
        case FIELD_FASHION: out.fashion = net_fashionRead(p); break;
        case FIELD_MAP: out.map = le32_read(p); break;
        case FIELD_POSITION:
            out.x = lef32_read(p);
            out.y = lef32_read(p + 4);
            break;
        case FIELD_TEXT: std::memcpy(out.text, p, 48); break;
        case FIELD_LISTPERSONA:
            for (int i = 0; i < 40; ++i)
                out.persona[i] = le32_read(p + 4 * i);
            break;
        case FIELD_ITEM: out.item = le32_read(p); break;
        case FIELD_LISTCHAT:
            for (int i = 0; i < 6; ++i)
                out.chat[i] = i32(le32_read(p + 4 * i));
            break;
        case FIELD_CID: out.cid = le32_read(p); break;
        case FIELD_LISTITEM:
            for (int i = 0; i < 20; ++i)
                out.items[i] = i32(le32_read(p + 4 * i));
            break;
        default: break;  // Version, Password, Seq: never sent by the server
        }
        at += size;
    }
    // Bytes left over after the last flagged field make the packet malformed too.
    return at == len;
}

const char* client_replyWords(u32 type)
{
    switch (type) {
    case TYPE_LOGINOK: return "logged in";
    case TYPE_BANNED: return "refused: banned";
    case TYPE_WRONGPASSWORD: return "refused: wrong password";
    case TYPE_NOSUCHUSER: return "refused: no such user";
    case TYPE_WRONGVERSION: return "refused: wrong version";
    case TYPE_REGISTERED: return "registered";
    case TYPE_PASSWORDSHORT: return "refused: password too short";
    case TYPE_NAMETAKEN: return "refused: name taken";
    case TYPE_NAMESHORT: return "refused: name too short";
    default: return "unexpected reply";
    }
}

void client_buildUserInfo(u32 stamp, u32 uid, const u8 token[8], u32 who)
{
    game_packetHeader(0, stamp, uid, TYPE_USERINFO);
    game_packetUID(who);
    game_packetHash(token);
}

// Extends the packet already begun in net_packet: it sets the flag in the header's flags word at
// offset 16 and appends the value as four bytes. The header must be written first.
void client_packetSeq(u16 seq)
{
    le32_write(net_packet + 16, le32_read(net_packet + 16) | FIELD_SEQ);
    le32_write(net_packet + net_packetOffset, seq);
    net_packetOffset += 4;
}

// Copies at most 15 bytes, so the last byte stays zero and the field is always terminated.
void client_textField(u8 out[16], const std::string& text)
{
    std::memset(out, 0, 16);
    std::memcpy(out, text.data(), std::min<std::size_t>(text.size(), 15));
}

// Stops at the first zero byte or after n bytes, so p needs no terminator. Bytes outside 0x20 to
// 0x7E become escapes: a newline comes out as \x0A.
std::string client_printable(const u8* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n && p[i]; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            s += char(p[i]);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", p[i]);
            s += buf;
        }
    }
    return s;
}

// Tries to read before looking at the clock, so data already waiting is returned even when ms is
// 0.
bool client_recv(int fd, serverPacket& out, int ms)
{
    u32 start = sys_tick();
    for (;;) {
        // The extra byte lets an oversized datagram show a length above NET_MAX_DATAGRAM, which
        // client_parse rejects, instead of passing as a cut one.
        u8 buf[NET_MAX_DATAGRAM + 1];
        int n = client_recvRaw(fd, buf, sizeof buf);
        if (n >= 0) {
            if (client_parse(buf, n, out))
                return true;
            continue;  // malformed or too long: skip it
        }
        if (n == CLIENT_RECV_FAILED)
            return false;
        int left = ms - int(sys_elapsed(sys_tick(), start));
        if (left <= 0)
            return false;
        client_wait(fd, left);
    }
}

// Each try gets a full timeoutMs, so three tries of 1000 ms can take about three seconds. lo and
// hi are both accepted types. After false, reply may hold an unrelated packet.
bool client_exchange(int fd, const clientOptions& o, u32 stamp, void (*build)(u32, const void*),
                     const void* ctx, u32 lo, u32 hi, serverPacket& reply)
{
    for (int t = 0; t < o.tries; ++t) {
        build(stamp, ctx);
        client_send(fd);
        u32 start = sys_tick();
        int left;
        // A packet that does not match uses up time but causes no new send: if one arrives after
        // 400 of 1000 ms, the wait goes on for the other 600.
        while ((left = o.timeoutMs - int(sys_elapsed(sys_tick(), start))) > 0) {
            if (!client_recv(fd, reply, left))
                break;
            if (reply.stamp == stamp && reply.type >= lo && reply.type <= hi)
                return true;
        }
    }
    return false;
}

// Never returns 0: a random zero is drawn again, and the clock fallback has its lowest bit set.
u32 client_newStamp()
{
    u32 s = 0;
    while (s == 0)
        if (!sys_random(&s, sizeof s))
            s = sys_tick() | 1;
    return s;
}
