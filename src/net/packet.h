// The wire format: a 20-byte header of five little-endian words, then the
// fields that `flags` announces, in the order of their bits from the highest.
#pragma once
#include <cstddef>

#include "accounts/user.h"
#include "platform/types.h"
#include "platform/udp.h"

enum : u32 {
    FIELD_VERSION = 0x80000000u,      //   4
    FIELD_UID = 0x40000000u,          //   4
    FIELD_NAME = 0x20000000u,         //  16
    FIELD_PASSWORD = 0x10000000u,     //  16
    FIELD_HASH = 0x08000000u,         //   8
    FIELD_FASHION = 0x04000000u,      //  20
    FIELD_MAP = 0x02000000u,          //   4
    FIELD_POSITION = 0x01000000u,     //   8
    FIELD_SEQ = 0x00800000u,          //   4
    FIELD_TEXT = 0x00400000u,         //  48
    FIELD_LISTPERSONA = 0x00200000u,  // 160, sent only
    FIELD_ITEM = 0x00100000u,         //   4
    FIELD_LISTCHAT = 0x00080000u,     //  24, sent only
    FIELD_CID = 0x00040000u,          //   4
    FIELD_LISTITEM = 0x00020000u,     //  80, sent only
};

enum : u32 {
    TYPE_REGISTER = 1,
    TYPE_LOGIN = 2,
    TYPE_DROP = 4,
    TYPE_MOVE = 8,
    TYPE_CHAT = 9,
    TYPE_USERINFO = 11,
    TYPE_CHATREQUEST = 12,
    TYPE_ITEMREQUEST = 13,
    TYPE_LISTITEM = 231,
    TYPE_CHATMESSAGE = 232,
    TYPE_LISTCHAT = 233,
    TYPE_LISTPERSONA = 234,
    TYPE_CHATACK = 240,
    TYPE_ITEM = 245,
    TYPE_USERINFOREPLY = 246,
    TYPE_LOGINOK = 247,
    TYPE_BANNED = 248,
    TYPE_WRONGPASSWORD = 249,
    TYPE_NOSUCHUSER = 250,
    TYPE_WRONGVERSION = 251,
    TYPE_REGISTERED = 252,
    TYPE_PASSWORDSHORT = 253,
    TYPE_NAMETAKEN = 254,
    TYPE_NAMESHORT = 255,
};

constexpr int NET_HEADER_SIZE = 20;
constexpr std::size_t NET_UID_AT = 8;  // the header's uid word
constexpr int NET_MAX_DATAGRAM = 256;
constexpr u32 NET_NO_USER = USER_NONE;
// One entry of the persona list, eight to a list: five words, uid, x, y,
// state << 16 | seq, experience.
constexpr int NET_PERSONA_ENTRY = 20;

// Size on the wire of a field when a server packet carries it.
int net_fieldWireSize(u32 bit);

// A received datagram: header words and every field the server reads, each as
// received (after its fix) or its default.
struct net_request {
    u32 tag, stamp, uid, type, flags;
    u32 version;
    u32 uidField;
    bool hasName;
    u8 name[16];
    bool hasPassword;
    u8 password[16];
    bool hasHash;
    u8 hash[8];
    fashion_t fashion;
    u32 map;
    f32 x, y;
    u16 seq;
    bool hasText;
    u8 text[48];
    u32 item;
    u32 cid;
};

int util_isValidFloat(f32 value);

// Parses `len` bytes (20 to 256). Returns false when the lengths of the
// announced fields do not add up to the datagram's length.
bool net_parse(const u8* data, int len, net_request& out);

// The one outgoing datagram being built.
extern u8 net_packet[NET_MAX_DATAGRAM];
extern int net_packetOffset;

void game_packetHeader(u32 tag, u32 stamp, u32 uid, u32 type);
void game_packetVersion();
void game_packetUID(u32 v);
void game_packetName(const u8 name[16]);
void game_packetPassword(const u8 password[16]);
void game_packetHash(const u8 hash[8]);
void game_packetFashion(const fashion_t& fashion);
void game_packetMap(u32 v);
void game_packetPosition(f32 x, f32 y);
void game_packetText(const u8 text[48]);
u8* game_packetListPersona();
void game_packetItem(u32 v);
u8* game_packetListChat();
void game_packetCID(u32 v);
u8* game_packetListItem();

// Packs and unpacks the ten fashion values of a Fashion field (20 bytes).
void net_fashionWrite(u8* p, const fashion_t& f);
fashion_t net_fashionRead(const u8* p);
