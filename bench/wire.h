// Requests as a client writes them, built byte by byte here rather than with
// the server's own writers, for the benchmarks.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace bench {

// Fields follow the header from the highest flag bit down to the lowest, so a builder must write
// them in that order whatever order it names the flags in.
enum : std::uint32_t {
    B_VERSION = 0x80000000u,
    B_UID = 0x40000000u,
    B_NAME = 0x20000000u,
    B_PASSWORD = 0x10000000u,
    B_HASH = 0x08000000u,
    B_FASHION = 0x04000000u,
    B_MAP = 0x02000000u,
    B_POSITION = 0x01000000u,
    B_SEQ = 0x00800000u,
};

// Lowest byte first on any host, with no alignment needed: 0x7A6B is stored as 6B 7A 00 00.
inline void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would overflow
// at << 24.
inline std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Sends the float's bit pattern, not a converted number: 1.0f is 0x3F800000, stored as 00 00 80
// 3F.
inline void putFloat(std::uint8_t* p, float f)
{
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(p, v);
}

// Returns the offset of the first field; the builders add their field sizes to it to give the
// datagram length.
inline int header(std::uint8_t* p, std::uint32_t stamp, std::uint32_t uid, std::uint32_t type, std::uint32_t flags)
{
    put32(p, 0x7A6B);
    put32(p + 4, stamp);
    put32(p + 8, uid);
    put32(p + 12, type);
    put32(p + 16, flags);
    return 20;
}

inline void text16(std::uint8_t* p, const char* s)
{
    std::memset(p, 0, 16);
    // At most 15 bytes are copied over the zeros, so the 16th stays NUL even when a longer text is
    // cut.
    std::memcpy(p, s, std::min<std::size_t>(std::strlen(s), 15));
}

// Registration (type 1): Name, Password, Fashion. 72 bytes.
inline int buildRegister(std::uint8_t* p, std::uint32_t stamp, const char* name, const char* pass)
{
    int n = header(p, stamp, 0xFFFFFFFFu, 1, B_NAME | B_PASSWORD | B_FASHION);
    text16(p + n, name);
    text16(p + n + 16, pass);
    std::memset(p + n + 32, 0, 20);
    return n + 52;
}

// Login (type 2): Version, Name, Password. 56 bytes.
inline int buildLogin(std::uint8_t* p, std::uint32_t stamp, const char* name, const char* pass, std::uint32_t version = 1)
{
    int n = header(p, stamp, 0xFFFFFFFFu, 2, B_VERSION | B_NAME | B_PASSWORD);
    put32(p + n, version);
    text16(p + n + 4, name);
    text16(p + n + 20, pass);
    return n + 36;
}

// User info request (type 11): UID, Hash. 32 bytes.
inline int buildUserInfo(std::uint8_t* p, std::uint32_t stamp, std::uint32_t uid, const std::uint8_t token[8],
                         std::uint32_t target)
{
    // The header names the sender, whose token follows; the UID field names the account asked
    // about.
    int n = header(p, stamp, uid, 11, B_UID | B_HASH);
    put32(p + n, target);
    std::memcpy(p + n + 4, token, 8);
    return n + 12;
}

// Move (type 8): Hash, Map, Position, Seq. 44 bytes.
inline int buildMove(std::uint8_t* p, std::uint32_t stamp, std::uint32_t uid, const std::uint8_t token[8],
                     std::uint32_t map, float x, float y, std::uint32_t seq)
{
    int n = header(p, stamp, uid, 8, B_HASH | B_MAP | B_POSITION | B_SEQ);
    std::memcpy(p + n, token, 8);
    put32(p + n + 8, map);
    putFloat(p + n + 12, x);
    putFloat(p + n + 16, y);
    put32(p + n + 20, seq);
    return n + 24;
}

// These readers check no length: the caller needs 20 bytes for the header and 28 for the token.
inline std::uint32_t replyType(const std::uint8_t* p) { return get32(p + 12); }
inline std::uint32_t replyStamp(const std::uint8_t* p) { return get32(p + 4); }
inline std::uint32_t replyUid(const std::uint8_t* p) { return get32(p + 8); }
// The token of a login-accepted reply: Hash is its first field.
inline const std::uint8_t* replyToken(const std::uint8_t* p) { return p + 20; }

// Prefix "p" and 42 give "p0000042"; with seven digits, a prefix over 8 characters loses final
// digits, and names may collide.
inline void nameOf(char out[16], const char* prefix, std::uint32_t i) { std::snprintf(out, 16, "%s%07u", prefix, i); }

}  // namespace bench
