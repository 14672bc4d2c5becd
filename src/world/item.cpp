// Items: a dropped item is lit, bursts more than 4000 ms later with a new id
// and is freed more than 4000 ms after its burst. While it bursts, a user who
// moves into its blast reach is hit: the owner gains 4, the victim loses 1
// and is stunned.
//
// The blast reach is a plus of unit squares (open on every side) centred on
// the item and on up to three points along each arm. An arm ends at its first
// point that a step from the item's own position cannot reach (an impassable
// cell at either end, or heights more than 2 apart).
#include "world/item.h"

#include <algorithm>

#include "store/store.h"
#include "accounts/user.h"
#include "core/config.h"
#include "platform/clock.h"
#include "world/frequency.h"
#include "world/map.h"
#include "core/owner.h"

u32 item_total = 0;

namespace {
constexpr u32 PHASE_TIME = 4000;  // ms each phase lasts, at least (strict)
constexpr i32 PHASE_LIT = 1;
constexpr i32 PHASE_BURST = 2;
constexpr f32 SQUARE_HALF = 0.5f;

struct armStep {
    f32 dx, dy;
};
// Tested in this order: +y, -y, -x, +x.
constexpr armStep arms[] = {{0, 1}, {0, -1}, {-1, 0}, {1, 0}};
constexpr int ARM_LENGTH = 3;
}  // namespace

// Refusals in order: frozen, stunned, another map, no frequency, a full
// frequency, the stamp of the last accepted drop, no free slot. A refused drop
// records nothing.
void item_drop(user* u, u32 map, u32 stamp, f32 x, f32 y, u32 phase)
{
    world_assertOwner();
    if (u->flags & USER_FROZEN)
        return;
    if (u->state & USER_STATE_HIT)
        return;
    if (u->map != map)
        return;
    frequency* f = u->frequency;
    if (!f)
        return;
    if (f->itemCount >= u32(FREQ_ITEMS))
        return;
    if (stamp == u->itemStamp)
        return;
    for (item& it : f->items) {
        if (it.active)
            continue;
        u->itemStamp = stamp;
        it.active = 1;
        it.time = sys_tick();
        it.id = i32(item_total);
        it.x = x;
        it.y = y;
        it.phase = i32(phase);
        it.owner = u->uid;
        ++item_total;
        ++f->itemCount;
        return;
    }
}

// The first active slot of the asker's frequency that holds the asked id.
const item* item_find(const user* u, u32 id)
{
    world_assertOwner();
    const frequency* f = u->frequency;
    if (!f || f->itemCount == 0)
        return nullptr;
    for (const item& it : f->items)
        if (it.active && it.id == i32(id))
            return &it;
    return nullptr;
}

// One step of every slot, at one reading of the clock; a slot moves on by at
// most one phase per step. Inert phases never change.
u32 item_advanceTime(frequency* f)
{
    world_assertOwner();
    u32 now = sys_tick();
    u32 dueIn = ITEM_NONE_DUE;
    for (item& it : f->items) {
        if (!it.active || (it.phase != PHASE_LIT && it.phase != PHASE_BURST))
            continue;
        const u32 age = sys_elapsed(now, it.time);
        if (age <= PHASE_TIME) {
            dueIn = std::min(dueIn, PHASE_TIME + 1 - age);
            continue;
        }
        if (it.phase == PHASE_LIT) {
            it.id = i32(item_total++);
            it.phase = PHASE_BURST;
            it.time = now;
            dueIn = std::min(dueIn, PHASE_TIME + 1);
        } else {
            it.active = 0;
            it.id = -1;
            it.phase = 0;
            --f->itemCount;
        }
    }
    return dueIn;
}

// Every burst whose reach holds the user's stored position hits, each with
// its own gain and loss; nothing hits on map 0 or a user already stunned.
// Experience wraps like the 32-bit counter it is.
void item_isHit(frequency* f, user* u)
{
    u32 now = sys_tick();
    if (!f || u->map == 0 || (u->state & USER_STATE_HIT) || u->map >= server_mapTotal)
        return;
    const symMap* m = game_mapAt(u->map);
    for (const item& it : f->items) {
        if (!it.active || it.phase != PHASE_BURST || !symMap_colCheck(m, &it, u->x, u->y))
            continue;
        user* owner = user_find(it.owner);
        if (owner && owner != u) {
            owner->exp = i32(u32(owner->exp) + 4u);
            journal_mark(owner);
        }
        if (u->exp != 0)
            u->exp = i32(u32(u->exp) - 1u);
        u->state |= USER_STATE_HIT;
        u->hitTime = now;
        journal_mark(u);
    }
}

int symMap_colCheck(const symMap* map, const item* it, f32 x, f32 y)
{
    const f32 cx = it->x, cy = it->y;
    if (isSquareIn(cx, cy, SQUARE_HALF, x, y))
        return -1;
    for (const armStep& arm : arms) {
        for (int k = 1; k <= ARM_LENGTH; ++k) {
            f32 ax = arm.dx != 0 ? f32(cx + arm.dx * f32(k)) : cx;
            f32 ay = arm.dy != 0 ? f32(cy + arm.dy * f32(k)) : cy;
            if (!symMap_compareElevation(map, cx, cy, ax, ay))
                break;
            if (isSquareIn(ax, ay, SQUARE_HALF, x, y))
                return -1;
        }
    }
    return 0;
}

// Strict on all four sides; any comparison with a NaN fails.
int isSquareIn(f32 cx, f32 cy, f32 h, f32 px, f32 py)
{
    return (cx - h < px && px < cx + h && cy - h < py && py < cy + h) ? -1 : 0;
}
