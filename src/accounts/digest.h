// The 8-byte password digest of a 16-byte password field.
#pragma once
#include "platform/types.h"

u8 util_digestStageOne(u32 a, u32 b);
void util_digest(u8 out[8], const u8 field[16]);
