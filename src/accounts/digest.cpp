// The password digest: one byte-mixing step folded over all 16 bytes of the
// field, then mixed back with the field's own pairs of bytes.
#include "accounts/digest.h"

// v = (b ^ 0x80) + (a ^ 0x01), rotated left by its own low three bits, plus b.
u8 util_digestStageOne(u32 a, u32 b)
{
    const u32 lowB = b & 0xFF;
    const u32 v = ((lowB ^ 0x80) + ((a & 0xFF) ^ 0x01)) & 0xFF;
    const u32 n = v & 7;
    const u32 r = n == 0 ? v : ((v << n) | (v >> (8 - n))) & 0xFF;
    return u8(r + lowB);
}

// Folds 16 values pairwise, lower-numbered group on the left, down to one.
static u8 foldSixteen(const u8 values[16])
{
    u8 level[16];
    for (int i = 0; i < 16; ++i) {
        level[i] = values[i];
    }
    for (int width = 16; width > 1; width /= 2) {
        for (int i = 0; i < width / 2; ++i) {
            level[i] = util_digestStageOne(level[2 * i], level[2 * i + 1]);
        }
    }
    return level[0];
}

void util_digest(u8 out[8], const u8 field[16])
{
    u8 t[16] = {};
    for (int i = 0; i < 16; ++i) {
        u8 mixed[16];
        for (int k = 0; k < 16; ++k) {
            mixed[k] = util_digestStageOne(field[i], field[k]);
        }
        t[i] = foldSixteen(mixed);
    }
    for (int j = 0; j < 8; ++j) {
        const u8 m = util_digestStageOne(u32(16 * j) ^ t[2 * j], t[2 * j + 1]);
        out[j] = u8((field[2 * j] + j + field[2 * j + 1]) & 0xFF) ^ m;
    }
}
