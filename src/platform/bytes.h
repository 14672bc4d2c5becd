// Little-endian reads and writes of wire and file values, independent of the
// host's byte order and alignment.
#pragma once
#include <cstring>

#include "platform/types.h"

inline u16 le16_read(const u8* p) { return u16(p[0] | (p[1] << 8)); }
inline u32 le32_read(const u8* p)
{
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
inline void le16_write(u8* p, u16 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void le32_write(u8* p, u32 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}
inline u32 f32_bits(f32 f)
{
    u32 v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline f32 f32_fromBits(u32 v)
{
    f32 f;
    std::memcpy(&f, &v, 4);
    return f;
}
inline f32 lef32_read(const u8* p) { return f32_fromBits(le32_read(p)); }
inline void lef32_write(u8* p, f32 f) { le32_write(p, f32_bits(f)); }
