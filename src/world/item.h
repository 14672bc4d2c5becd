// Items: drops (type 4), item requests (type 13), the timer step and blasts;
// net/ encodes the replies.
#pragma once
#include "platform/types.h"

struct user;
struct frequency;
struct item;
struct symMap;

extern u32 item_total;

// A drop by `u` for `map` with `stamp` at (x, y), lit (phase 1), burst (2)
// or inert (anything else); no reply either way.
void item_drop(user* u, u32 map, u32 stamp, f32 x, f32 y, u32 phase);
// The item with id `id` in the asker's frequency, or nullptr (no reply then).
const item* item_find(const user* u, u32 id);
// One timer step of the items of `f`: a lit item more than 4000 ms old
// bursts, a burst one more than 4000 ms old is freed. Returns the ms from now
// until the next item of `f` is due to change (ITEM_NONE_DUE: none is), so
// the loop can wake for it however seldom passes come.
constexpr u32 ITEM_NONE_DUE = 0xFFFFFFFFu;
u32 item_advanceTime(frequency* f);
void item_isHit(frequency* f, user* u);
int symMap_colCheck(const symMap* map, const item* it, f32 x, f32 y);
int isSquareIn(f32 cx, f32 cy, f32 h, f32 px, f32 py);
