// Movement: a move ends an expired stun, stores the reported position, runs
// the hit test and carries the user through the warps it stands on. The user
// info request is answered with any user's name and fashion.
#include "world/move.h"

#include "store/store.h"
#include "accounts/user.h"
#include "platform/clock.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "core/owner.h"

namespace {
constexpr u32 STUN_TIME = 4000;  // ms a hit holds a user, at least (strict)

// The closed square of the warp's trigger cell; a NaN lies in no square.
bool onWarp(const warp& w, f32 x, f32 y)
{
    return w.kind == WARP_KIND && f32(w.tileX) <= x && x <= f32(w.tileX) + 1.0f && f32(w.tileY) <= y &&
           y <= f32(w.tileY) + 1.0f;
}

// Scans the warp table of the map the user stands on, read once up front, to
// its end: every later warp is tested against where the earlier ones led, so
// the user ends on the target of the last warp taken. Records a short map file
// announced but did not hold are inert.
void takeWarps(user* u)
{
    const symMap* m = game_mapAt(u->map);
    if (!m)
        return;
    const u16 count = m->warpCount;
    const std::vector<warp>& table = m->warps;
    for (u16 i = 0; i < count && i < table.size(); ++i) {
        const warp& w = table[i];
        if (!onWarp(w, u->x, u->y))
            continue;
        map_removeUser(u->map, u);
        u->map = w.targetMap;
        u->x = w.targetX;
        u->y = w.targetY;
        map_addUser(u->map, u);
    }
}
}  // namespace

// Dropped whole while frozen or stunned; a move more than 4000 ms after the
// hit clears the hit bit even when its map is not the user's.
void move_handle(user* u, u32 map, f32 x, f32 y, u16 seq)
{
    world_assertOwner();
    if (u->flags & USER_FROZEN)
        return;
    if (u->state & USER_STATE_HIT) {
        if (sys_elapsed(sys_tick(), u->hitTime) <= STUN_TIME)
            return;
        u->state &= u16(~USER_STATE_HIT);
        journal_mark(u);
    }
    if (u->map != map)
        return;
    u->x = x;
    u->y = y;
    u->seq = seq;
    journal_mark(u);
    item_isHit(u->frequency, u);
    takeWarps(u);
}

// Answered for any existing user, online or not, on any map.
const user* move_userInfo(u32 uid) { return user_find(uid); }
