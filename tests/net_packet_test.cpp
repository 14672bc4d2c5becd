// The wire format: the parse's exact-length rule, its defaults and fixes, and
// the writers byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/config.h"
#include "net/packet.h"
#include "platform/bytes.h"
#include "core/core_testing.h"

namespace {

using Bytes = std::vector<u8>;

// Lays out the 20 header bytes little-endian: tag at 0, stamp at 4, uid at 8, type at 12, flags at
// 16. The parameters come in another order, flags first, and the defaults all differ so that two
// swapped fields would show.
Bytes header(u32 flags, u32 type = 2, u32 tag = 0x11, u32 stamp = 0x22, u32 uid = 0x33)
{
    Bytes b(20);
    le32_write(&b[0], tag);
    le32_write(&b[4], stamp);
    le32_write(&b[8], uid);
    le32_write(&b[12], type);
    le32_write(&b[16], flags);
    return b;
}

// Grows the buffer by four bytes first, so the write at size - 4 lands in the new space and not
// over the last value.
void put32(Bytes& b, u32 v)
{
    b.resize(b.size() + 4);
    le32_write(&b[b.size() - 4], v);
}

// The length is set apart from the flags, so a test can announce one size and send another. A len
// under 20 cuts the header itself.
Bytes datagram(u32 flags, std::size_t len)
{
    Bytes b = header(flags);
    b.resize(len, 0x41);
    return b;
}

// Copies the bytes written to net_packet so far. The copy must be compared before the next
// game_packetHeader, which starts the packet over at offset 0.
Bytes sent() { return Bytes(net_packet, net_packet + net_packetOffset); }

struct NetPacket : ::testing::Test {
    void SetUp() override
    {
        core_resetForTest();
        // Four maps make 0 to 3 the valid numbers; the map checks below rest on this.
        server_mapTotal = 4;
    }
    void TearDown() override { core_resetForTest(); }
};

TEST_F(NetPacket, AcceptsOnlyWhenTheAnnouncedFieldsFillTheDatagram)
{
    // These twelve fields take 4+4+16+16+8+20+4+8+4+48+4+4 = 140 bytes, which with the 20 of the
    // header gives the 160 used below.
    const u32 all = FIELD_VERSION | FIELD_UID | FIELD_NAME | FIELD_PASSWORD | FIELD_HASH | FIELD_FASHION |
                    FIELD_MAP | FIELD_POSITION | FIELD_SEQ | FIELD_TEXT | FIELD_ITEM | FIELD_CID;
    struct Case {
        u32 flags;
        std::size_t len;
        bool accepted;
    } cases[] = {
        {0, 20, true},
        {0, 21, false},
        {0x00000001, 20, true},                          // names no field
        {0x0001FFFF, 20, true},
        {FIELD_NAME | FIELD_PASSWORD, 52, true},
        {FIELD_NAME | FIELD_PASSWORD, 51, false},
        {FIELD_NAME | FIELD_PASSWORD, 53, false},
        {FIELD_LISTCHAT, 44, false},                     // the lists take no bytes
        {FIELD_LISTCHAT, 20, true},
        {FIELD_LISTPERSONA | FIELD_LISTITEM, 20, true},
        {FIELD_LISTPERSONA, 180, false},
        {all, 160, true},
        {all, 159, false},
        {all | FIELD_LISTPERSONA | FIELD_LISTCHAT | FIELD_LISTITEM | 0xFFFF, 160, true},
        {FIELD_VERSION, 24, true},  {FIELD_UID, 24, true},      {FIELD_NAME, 36, true},
        {FIELD_PASSWORD, 36, true}, {FIELD_HASH, 28, true},     {FIELD_FASHION, 40, true},
        {FIELD_MAP, 24, true},      {FIELD_POSITION, 28, true}, {FIELD_SEQ, 24, true},
        {FIELD_TEXT, 68, true},     {FIELD_ITEM, 24, true},     {FIELD_CID, 24, true},
        {0xFFFFFFFF, 256, false},
    };
    for (const Case& c : cases) {
        Bytes d = datagram(c.flags, c.len);
        net_request rq;
        // std::hex stays in force for the length too: a failure at 160 bytes prints a0.
        EXPECT_EQ(net_parse(d.data(), int(d.size()), rq), c.accepted) << std::hex << c.flags << " " << c.len;
    }
    net_request rq;
    // One byte short of a header: the resize drops the last byte of the flags.
    Bytes shortOne = datagram(0, 19);
    EXPECT_FALSE(net_parse(shortOne.data(), 19, rq));
    Bytes big = datagram(FIELD_TEXT, 257);
    EXPECT_FALSE(net_parse(big.data(), 257, rq));
}

TEST_F(NetPacket, FieldsThatAreAbsentTakeTheirDefaults)
{
    Bytes d = header(0, 9, 1, 2, 3);
    net_request rq;
    ASSERT_TRUE(net_parse(d.data(), int(d.size()), rq));
    EXPECT_EQ(rq.tag, 1u);
    EXPECT_EQ(rq.stamp, 2u);
    EXPECT_EQ(rq.uid, 3u);
    EXPECT_EQ(rq.type, 9u);
    EXPECT_EQ(rq.flags, 0u);
    EXPECT_EQ(rq.version, 0u);
    // An absent uidField or cid reads as all ones, unlike the other numbers, so it can be told
    // from a sent 0.
    EXPECT_EQ(rq.uidField, 0xFFFFFFFFu);
    EXPECT_FALSE(rq.hasName);
    EXPECT_FALSE(rq.hasPassword);
    EXPECT_FALSE(rq.hasHash);
    EXPECT_FALSE(rq.hasText);
    EXPECT_EQ(rq.fashion, fashion_t{});
    EXPECT_EQ(rq.map, 0u);
    EXPECT_EQ(f32_bits(rq.x), 0u);
    EXPECT_EQ(f32_bits(rq.y), 0u);
    EXPECT_EQ(rq.seq, 0u);
    EXPECT_EQ(rq.item, 0u);
    EXPECT_EQ(rq.cid, 0xFFFFFFFFu);
}

// Every field is read at its place in bit order, with its fix.
TEST_F(NetPacket, EveryFieldIsReadInBitOrderWithItsFix)
{
    const u32 flags = FIELD_VERSION | FIELD_UID | FIELD_NAME | FIELD_PASSWORD | FIELD_HASH | FIELD_FASHION |
                      FIELD_MAP | FIELD_POSITION | FIELD_SEQ | FIELD_TEXT | FIELD_LISTCHAT | FIELD_ITEM | FIELD_CID;
    Bytes d = header(flags, 1);
    put32(d, 7);
    put32(d, 0x01020304);
    // The name has no terminator on the wire. The parse makes the 16th byte zero, so 'a' to 'p' is
    // read back as the 15 letters up to 'o'.
    for (int i = 0; i < 16; ++i)
        d.push_back(u8('a' + i));  // 16 non-zero bytes
    Bytes pw = {'p', 'w', 0, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    d.insert(d.end(), pw.begin(), pw.end());
    for (int i = 0; i < 8; ++i)
        d.push_back(u8(0xF0 + i));
    // The first fashion word: 0xCD becomes element 1, 0xAB is ignored, and 0x34 0x12 is element 0,
    // 0x1234.
    d.insert(d.end(), {0xCD, 0xAB, 0x34, 0x12});
    // Each further word holds two elements, the earlier one in the high half: 0x01010201 gives
    // element 2 = 0x101 and element 3 = 0x201.
    for (int k = 1; k < 5; ++k)
        put32(d, (u32(0x100 + k) << 16) | u32(0x200 + k));
    put32(d, 3);              // map total - 1 stays
    // Infinity in x is read as 0 while y keeps its 1.0, so each coordinate is fixed on its own.
    put32(d, 0x7F800000);     // +inf
    put32(d, f32_bits(1.0f));
    // The upper half is dropped: 0x00010005 is read as 5.
    put32(d, 0x00010005);     // Seq
    for (int i = 0; i < 48; ++i)
        d.push_back(u8('A' + i % 26));
    put32(d, 0xDEADBEEF);     // Item
    put32(d, 0x12345678);     // CID
    // Guards the test's own data: 20 + 140 bytes, with nothing added for the announced chat list.
    ASSERT_EQ(d.size(), 160u);

    net_request rq;
    ASSERT_TRUE(net_parse(d.data(), int(d.size()), rq));
    EXPECT_EQ(rq.version, 7u);
    EXPECT_EQ(rq.uidField, 0x01020304u);
    ASSERT_TRUE(rq.hasName);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rq.name)), "abcdefghijklmno");
    ASSERT_TRUE(rq.hasPassword);
    // The 0x99 sent as the last byte must come back as zero, while "xyz" after the first zero must
    // survive.
    pw[15] = 0;
    EXPECT_EQ(Bytes(rq.password, rq.password + 16), pw) << "bytes after the first zero are kept";
    ASSERT_TRUE(rq.hasHash);
    EXPECT_EQ(Bytes(rq.hash, rq.hash + 8), (Bytes{0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7}));
    EXPECT_EQ(rq.fashion, (fashion_t{0x1234, 0xCD, 0x101, 0x201, 0x102, 0x202, 0x103, 0x203, 0x104, 0x204}));
    EXPECT_EQ(rq.map, 3u);
    EXPECT_EQ(f32_bits(rq.x), 0u);
    EXPECT_EQ(rq.y, 1.0f);
    EXPECT_EQ(rq.seq, 5u);
    ASSERT_TRUE(rq.hasText);
    EXPECT_EQ(rq.text[46], u8('A' + 46 % 26));
    EXPECT_EQ(rq.text[47], 0);
    EXPECT_EQ(rq.item, 0xDEADBEEFu);
    EXPECT_EQ(rq.cid, 0x12345678u);
}

TEST_F(NetPacket, MapsOutOfRangeReadAsZero)
{
    // With four maps, 3 is the last one kept and 4 the first read as 0. 0xFFFFFFFF would slip
    // through a signed comparison as -1.
    for (auto [sent, read] : {std::pair<u32, u32>{0, 0}, {3, 3}, {4, 0}, {5, 0}, {0xFFFFFFFF, 0}}) {
        Bytes d = header(FIELD_MAP);
        put32(d, sent);
        net_request rq;
        ASSERT_TRUE(net_parse(d.data(), int(d.size()), rq));
        EXPECT_EQ(rq.map, read) << sent;
    }
}

TEST_F(NetPacket, PositionsThatAreNotFiniteReadAsZero)
{
    // The edges of the finite range: the largest finite value, and the smallest positive and the
    // largest negative subnormal by magnitude. All must pass unchanged, not be flushed to zero.
    const u32 maxFinite = 0x7F7FFFFF, subnormal = 0x00000001, negSubnormal = 0x807FFFFF;
    struct Case {
        u32 in, out;
    } cases[] = {
        {0x7F800000, 0},  {0xFF800000, 0},         {0x7FC00000, 0},     {0xFFC00000, 0},
        {0x7F800001, 0},  {maxFinite, maxFinite},  {subnormal, subnormal}, {negSubnormal, negSubnormal},
        {0x80000000, 0x80000000},                  {f32_bits(-2.5f), f32_bits(-2.5f)},
    };
    for (const Case& c : cases) {
        // A case whose bits come out unchanged is a valid float, so the table needs no column of
        // its own for this.
        EXPECT_EQ(util_isValidFloat(f32_fromBits(c.in)), c.out == c.in ? 1 : 0) << std::hex << c.in;
        Bytes d = header(FIELD_POSITION);
        put32(d, c.in);
        put32(d, c.in);
        net_request rq;
        ASSERT_TRUE(net_parse(d.data(), int(d.size()), rq));
        // Bits are compared because -0.0f == 0.0f holds as floats, which would hide a lost sign in
        // the 0x80000000 case.
        EXPECT_EQ(f32_bits(rq.x), c.out) << std::hex << c.in;
        EXPECT_EQ(f32_bits(rq.y), c.out) << std::hex << c.in;
    }
}

TEST_F(NetPacket, HeaderStartsADatagramAndEachWriterSetsItsBit)
{
    // The arguments are in wire order: tag, stamp, uid, type. The flags start at zero and each
    // writer adds its bit.
    game_packetHeader(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10);
    EXPECT_EQ(sent(), (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 0x0C, 0x0B, 0x0A, 9, 0x10, 0x0F, 0x0E, 0x0D, 0, 0, 0, 0}));

    server_version = 0xA1B2C3D4;
    game_packetHeader(0, 0, 0, 0);
    game_packetVersion();
    game_packetUID(0x11223344);
    // The flags word is 0xC0000000, the version and UID bits together. The version value comes
    // from server_version, not from an argument.
    EXPECT_EQ(Bytes(net_packet + 16, net_packet + net_packetOffset),
              (Bytes{0, 0, 0, 0xC0, 0xD4, 0xC3, 0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11}));

    u8 sixteen[16];
    for (int i = 0; i < 16; ++i)
        sixteen[i] = u8(i + 1);
    game_packetHeader(0, 0, 0, 0);
    game_packetPassword(sixteen);
    EXPECT_EQ(le32_read(net_packet + 16), FIELD_PASSWORD);
    EXPECT_EQ(Bytes(net_packet + 20, net_packet + net_packetOffset), Bytes(sixteen, sixteen + 16));

    game_packetHeader(0, 0, 0, 0);
    // The list writers take no data: they reserve a block and return its start for the caller to
    // fill. The blocks are 160, 24 and 80 bytes, hence offsets 20, 180, 204 and the end at 284.
    u8* persona = game_packetListPersona();
    u8* chat = game_packetListChat();
    u8* items = game_packetListItem();
    EXPECT_EQ(persona, net_packet + 20);
    EXPECT_EQ(chat, net_packet + 180);
    EXPECT_EQ(items, net_packet + 204);
    EXPECT_EQ(net_packetOffset, 284);
    EXPECT_EQ(le32_read(net_packet + 16), FIELD_LISTPERSONA | FIELD_LISTCHAT | FIELD_LISTITEM);
}

// The replies of the handlers have exactly their fields' bits and sizes.
TEST_F(NetPacket, ReplyShapesAreByteExact)
{
    u8 hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    fashion_t fashion{0x1234, 0xCD, 2, 3, 4, 5, 6, 7, 8, 0xFFFF};
    game_packetHeader(9, 10, 11, TYPE_LOGINOK);
    game_packetHash(hash);
    game_packetFashion(fashion);
    game_packetMap(2);
    game_packetPosition(3.0f, -0.5f);
    Bytes expect = header(FIELD_HASH | FIELD_FASHION | FIELD_MAP | FIELD_POSITION, TYPE_LOGINOK, 9, 10, 11);
    expect.insert(expect.end(), hash, hash + 8);
    // Fashion on the wire: element 1 as a byte, a zero byte, element 0, then the pairs with the
    // later element first, so elements 2 and 3 go out as 3, 2.
    expect.insert(expect.end(), {0xCD, 0x00, 0x34, 0x12, 3, 0, 2, 0, 5, 0, 4, 0, 7, 0, 6, 0, 0xFF, 0xFF, 8, 0});
    put32(expect, 2);
    // The bit patterns of 3.0f and -0.5f.
    put32(expect, 0x40400000);
    put32(expect, 0xBF000000);
    EXPECT_EQ(sent(), expect);
    // 20 header + 8 hash + 20 fashion + 4 map + 8 position.
    EXPECT_EQ(net_packetOffset, 60);

    u8 text[48] = {'h', 'i'};
    game_packetHeader(0, 0, 0, TYPE_CHATMESSAGE);
    game_packetUID(5);
    game_packetText(text);
    game_packetCID(6);
    EXPECT_EQ(le32_read(net_packet + 16), FIELD_UID | FIELD_TEXT | FIELD_CID);
    EXPECT_EQ(net_packetOffset, 76);

    game_packetHeader(0, 0, 0, TYPE_ITEM);
    game_packetMap(1);
    game_packetPosition(1.5f, 2.5f);
    game_packetItem(7);
    game_packetCID(2);
    EXPECT_EQ(le32_read(net_packet + 16), FIELD_MAP | FIELD_POSITION | FIELD_ITEM | FIELD_CID);
    EXPECT_EQ(net_packetOffset, 40);

    game_packetHeader(0, 0, 0, TYPE_LISTPERSONA);
    game_packetMap(0);
    game_packetListPersona();
    // Written as plain numbers so that a changed FIELD_ constant fails here; checks that use the
    // names on both sides would follow the change.
    EXPECT_EQ(le32_read(net_packet + 16), 0x02000000u | 0x00200000u);
    EXPECT_EQ(net_packetOffset, 184);

    // With no writer called, the packet is the bare header with zero flags.
    game_packetHeader(1, 2, NET_NO_USER, TYPE_NAMESHORT);
    EXPECT_EQ(sent(), header(0, TYPE_NAMESHORT, 1, 2, NET_NO_USER));
}

TEST_F(NetPacket, FashionRoundTripsExceptTheIgnoredByte)
{
    u8 in[20] = {0xCD, 0xAB, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    fashion_t f = net_fashionRead(in);
    EXPECT_EQ(f[0], 0x1234);
    EXPECT_EQ(f[1], 0xCD);
    EXPECT_EQ(f[2], 0x0403);
    EXPECT_EQ(f[3], 0x0201);
    u8 out[20];
    net_fashionWrite(out, f);
    // The reader skips byte 1 and the writer puts zero there, so 0xAB cannot come back; the other
    // 19 bytes must.
    in[1] = 0;
    EXPECT_EQ(Bytes(out, out + 20), Bytes(in, in + 20));
}

}  // namespace
