// Movement with stun and warps (type 8), and the user info request (type 11);
// net/ encodes the reply.
#pragma once
#include "platform/types.h"

struct user;

// A move of `u` to (x, y) on `map` with sequence number `seq`; no reply.
void move_handle(user* u, u32 map, f32 x, f32 y, u16 seq);
// The user a user info request asks about, or nullptr (no reply then).
const user* move_userInfo(u32 uid);
