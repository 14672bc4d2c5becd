// The password digest: the mixing step's known values, the worked example and
// the rule that every one of the 16 bytes takes part.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "accounts/digest.h"

namespace {

using Field = std::array<u8, 16>;
using Digest = std::array<u8, 8>;

Digest digestOf(const Field& field)
{
    Digest out;
    util_digest(out.data(), field.data());
    return out;
}

Field fieldOf(const char* text, std::size_t len)
{
    Field f{};
    std::memcpy(f.data(), text, len);
    return f;
}

TEST(AccountsDigest, MixingStepKnownValues)
{
    struct Case {
        u32 a, b;
        u8 expected;
    };
    const Case cases[] = {
        {0x00, 0x00, 3},
        {0x01, 0x80, 128},  // v = 0: no rotation
        {0x61, 0x62, 107},
        {0x62, 0x61, 165},  // the operands are not interchangeable
        {0xFF, 0xFF, 174},
        {0x161, 0x7F62, 107},  // only the low 8 bits of each operand count
    };
    for (const Case& c : cases)
        EXPECT_EQ(util_digestStageOne(c.a, c.b), c.expected) << std::hex << c.a << "," << c.b;
}

TEST(AccountsDigest, WorkedExampleAbc)
{
    const Digest expected = {0x5F, 0xF6, 0xBD, 0xDC, 0x04, 0x25, 0x46, 0x58};
    EXPECT_EQ(digestOf(fieldOf("abc", 3)), expected);
    // The first output byte from the example's intermediate values.
    EXPECT_EQ(util_digestStageOne(0x04, 0xD7), 0x9C);
}

// The digest written out as the nested expression, independent of the loops
// of the implementation.
Digest nestedDigest(const Field& p, std::array<u8, 16>* intermediate = nullptr)
{
    auto M = util_digestStageOne;
    u8 t[16];
    for (int i = 0; i < 16; ++i) {
        u8 L[16];
        for (int k = 0; k < 16; ++k)
            L[k] = M(p[i], p[k]);
        t[i] = M(M(M(M(L[0], L[1]), M(L[2], L[3])), M(M(L[4], L[5]), M(L[6], L[7]))),
                 M(M(M(L[8], L[9]), M(L[10], L[11])), M(M(L[12], L[13]), M(L[14], L[15]))));
    }
    if (intermediate)
        std::memcpy(intermediate->data(), t, 16);
    Digest out;
    for (int j = 0; j < 8; ++j)
        out[j] = u8(u8(p[2 * j] + j + p[2 * j + 1]) ^ M(u32(16 * j) ^ t[2 * j], t[2 * j + 1]));
    return out;
}

TEST(AccountsDigest, EveryByteOfTheFieldCounts)
{
    const Field abc = fieldOf("abc", 3);
    const Field afterNul = fieldOf("abc\0def", 7);
    const Field zeros{};
    Field ones;
    ones.fill(0xFF);
    const Field full = fieldOf("0123456789abcdef", 16);
    // The expression itself against the worked example's intermediate array.
    std::array<u8, 16> t;
    nestedDigest(abc, &t);
    const std::array<u8, 16> exampleT = {0x04, 0xD7, 0x96, 0x4D, 0x4D, 0x4D, 0x4D, 0x4D,
                                         0x4D, 0x4D, 0x4D, 0x4D, 0x4D, 0x4D, 0x4D, 0x4D};
    EXPECT_EQ(t, exampleT);
    EXPECT_NE(digestOf(abc), digestOf(afterNul));
    // Changing only the last byte changes the digest.
    Field last = full;
    last[15] ^= 1;
    // Fixed digests, written down once (the first is the worked example), so
    // that a change to the mixing step or the loops cannot move the answers.
    struct Case {
        const char* what;
        Field field;
        Digest digest;
    } cases[] = {
        {"abc", abc, {0x5F, 0xF6, 0xBD, 0xDC, 0x04, 0x25, 0x46, 0x58}},
        {"abc, NUL, def", afterNul, {0xE2, 0x08, 0x0E, 0x45, 0x0B, 0xEA, 0x48, 0x29}},
        {"16 zero bytes", zeros, {0x12, 0xF3, 0x50, 0x31, 0x97, 0x76, 0xD4, 0xB4}},
        {"16 bytes FF", ones, {0x8D, 0xAC, 0x33, 0x12, 0xF0, 0xD1, 0xB6, 0x96}},
        {"0123456789abcdef", full, {0x6E, 0x47, 0x15, 0xA0, 0x10, 0xA3, 0x09, 0x7F}},
        {"0123456789abcdeg", last, {0x96, 0xA4, 0x6C, 0x80, 0x6F, 0xCF, 0xAE, 0x0E}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(digestOf(c.field), c.digest) << c.what;
        EXPECT_EQ(nestedDigest(c.field), c.digest) << c.what;
    }
}

}  // namespace
