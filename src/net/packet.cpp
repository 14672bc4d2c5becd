// Packet format.
//
//   offset size  word
//        0    4  tag     client's choice; echoed in replies, 0 in tick packets
//        4    4  stamp   tells requests apart; tick packets carry the pass time
//        8    4  uid     sender (requests) or recipient; 0xFFFFFFFF for none
//       12    4  type    request or reply code
//       16    4  flags   which fields follow, highest bit first
//
// Fields follow in bit order with no padding; the parse accepts a datagram
// only when the sizes of the announced fields add up exactly to its length.
#include "net/packet.h"

#include <cstring>

#include "core/config.h"
#include "platform/bytes.h"
#include "net/net_testing.h"

u8 net_packet[NET_MAX_DATAGRAM];
int net_packetOffset;

namespace {
struct fieldInfo {
    u32 bit;
    int size;
    bool parsed;  // the lists are sent only and take no bytes in a request
};

constexpr fieldInfo fields[] = {
    {FIELD_VERSION, 4, true},      {FIELD_UID, 4, true},       {FIELD_NAME, 16, true},
    {FIELD_PASSWORD, 16, true},    {FIELD_HASH, 8, true},      {FIELD_FASHION, 20, true},
    {FIELD_MAP, 4, true},          {FIELD_POSITION, 8, true},  {FIELD_SEQ, 4, true},
    {FIELD_TEXT, 48, true},        {FIELD_LISTPERSONA, 160, false},
    {FIELD_ITEM, 4, true},         {FIELD_LISTCHAT, 24, false}, {FIELD_CID, 4, true},
    {FIELD_LISTITEM, 80, false},
};

// Reads one field's value at `p` into the request, with its fix.
void readField(u32 bit, const u8* p, net_request& rq)
{
    switch (bit) {
    case FIELD_VERSION: rq.version = le32_read(p); break;
    case FIELD_UID: rq.uidField = le32_read(p); break;
    case FIELD_NAME:
        rq.hasName = true;
        std::memcpy(rq.name, p, 16);
        rq.name[15] = 0;
        break;
    case FIELD_PASSWORD:
        rq.hasPassword = true;
        std::memcpy(rq.password, p, 16);
        rq.password[15] = 0;
        break;
    case FIELD_HASH:
        rq.hasHash = true;
        std::memcpy(rq.hash, p, 8);
        break;
    case FIELD_FASHION: rq.fashion = net_fashionRead(p); break;
    case FIELD_MAP: {
        u32 m = le32_read(p);
        rq.map = m < server_mapTotal ? m : 0;
        break;
    }
    case FIELD_POSITION: {
        f32 x = lef32_read(p), y = lef32_read(p + 4);
        rq.x = util_isValidFloat(x) ? x : 0.0f;
        rq.y = util_isValidFloat(y) ? y : 0.0f;
        break;
    }
    case FIELD_SEQ: rq.seq = u16(le32_read(p)); break;
    case FIELD_TEXT:
        rq.hasText = true;
        std::memcpy(rq.text, p, 48);
        rq.text[47] = 0;
        break;
    case FIELD_ITEM: rq.item = le32_read(p); break;
    case FIELD_CID: rq.cid = le32_read(p); break;
    }
}

u8* reserve(u32 bit, int size)
{
    le32_write(net_packet + 16, le32_read(net_packet + 16) | bit);
    u8* p = net_packet + net_packetOffset;
    net_packetOffset += size;
    return p;
}
}  // namespace

int net_fieldSize(u32 bit)
{
    for (const fieldInfo& f : fields)
        if (f.bit == bit)
            return f.parsed ? f.size : 0;
    return 0;
}

int net_fieldWireSize(u32 bit)
{
    for (const fieldInfo& f : fields)
        if (f.bit == bit)
            return f.size;
    return 0;
}

int util_isValidFloat(f32 value) { return (f32_bits(value) & 0x7F800000u) != 0x7F800000u ? 1 : 0; }

bool net_parse(const u8* data, int len, net_request& rq)
{
    if (len < NET_HEADER_SIZE || len > NET_MAX_DATAGRAM)
        return false;
    rq = net_request{};
    rq.tag = le32_read(data);
    rq.stamp = le32_read(data + 4);
    rq.uid = le32_read(data + 8);
    rq.type = le32_read(data + 12);
    rq.flags = le32_read(data + 16);
    rq.uidField = NET_NO_USER;
    rq.cid = 0xFFFFFFFFu;

    // The lengths are checked first, so no field is read past the datagram.
    int need = NET_HEADER_SIZE;
    for (const fieldInfo& f : fields)
        if (f.parsed && (rq.flags & f.bit))
            need += f.size;
    if (need != len)
        return false;

    int at = NET_HEADER_SIZE;
    for (const fieldInfo& f : fields) {
        if (!f.parsed || !(rq.flags & f.bit))
            continue;
        readField(f.bit, data + at, rq);
        at += f.size;
    }
    return true;
}

void net_fashionWrite(u8* p, const fashion_t& f)
{
    le32_write(p, (u32(f[0]) << 16) | u32(f[1] & 0xFF));
    for (int k = 1; k < 5; ++k)
        le32_write(p + 4 * k, (u32(f[2 * k]) << 16) | u32(f[2 * k + 1]));
}

fashion_t net_fashionRead(const u8* p)
{
    fashion_t f{};
    u32 w = le32_read(p);
    f[0] = u16(w >> 16);
    f[1] = u16(w & 0xFF);
    for (int k = 1; k < 5; ++k) {
        w = le32_read(p + 4 * k);
        f[2 * k] = u16(w >> 16);
        f[2 * k + 1] = u16(w);
    }
    return f;
}

void game_packetHeader(u32 tag, u32 stamp, u32 uid, u32 type)
{
    le32_write(net_packet, tag);
    le32_write(net_packet + 4, stamp);
    le32_write(net_packet + NET_UID_AT, uid);
    le32_write(net_packet + 12, type);
    le32_write(net_packet + 16, 0);
    net_packetOffset = NET_HEADER_SIZE;
}

void game_packetVersion() { le32_write(reserve(FIELD_VERSION, 4), server_version); }
void game_packetUID(u32 v) { le32_write(reserve(FIELD_UID, 4), v); }
void game_packetName(const u8 name[16]) { std::memcpy(reserve(FIELD_NAME, 16), name, 16); }
void game_packetPassword(const u8 password[16]) { std::memcpy(reserve(FIELD_PASSWORD, 16), password, 16); }
void game_packetHash(const u8 hash[8]) { std::memcpy(reserve(FIELD_HASH, 8), hash, 8); }
void game_packetFashion(const fashion_t& fashion) { net_fashionWrite(reserve(FIELD_FASHION, 20), fashion); }
void game_packetMap(u32 v) { le32_write(reserve(FIELD_MAP, 4), v); }

void game_packetPosition(f32 x, f32 y)
{
    u8* p = reserve(FIELD_POSITION, 8);
    lef32_write(p, x);
    lef32_write(p + 4, y);
}

void game_packetText(const u8 text[48]) { std::memcpy(reserve(FIELD_TEXT, 48), text, 48); }
u8* game_packetListPersona() { return reserve(FIELD_LISTPERSONA, 160); }
void game_packetItem(u32 v) { le32_write(reserve(FIELD_ITEM, 4), v); }
u8* game_packetListChat() { return reserve(FIELD_LISTCHAT, 24); }
void game_packetCID(u32 v) { le32_write(reserve(FIELD_CID, 4), v); }
u8* game_packetListItem() { return reserve(FIELD_LISTITEM, 80); }
