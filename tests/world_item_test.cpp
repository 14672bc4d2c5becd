// Items: drops and their refusals, the item request with reply 245, the timer
// step (across the wrap of the tick count), the blast reach and the hit test.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "support/wire.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "store/store_testing.h"

namespace {

using wire::Bytes;
using wire::capture;
using wire::sent;
using wire::sentTo;
using wire::Wire;

// Replaces the whole grid, so cells changed by an earlier setCell go back to the given elevation.
void flatGrid(symMap& m, u16 w, u16 h, u8 elevation)
{
    m.width = w;
    m.height = h;
    m.grid.assign(std::size_t(w) * h, elevation);
}

// Cells are stored row by row: column 10, row 11 on a grid 20 wide is index 230. Both coordinates
// must lie inside the grid.
void setCell(symMap& m, int i, int j, u8 elevation) { m.grid[std::size_t(j) * m.width + i] = elevation; }

struct WorldItem : wire::WorldTest {
    // A start other than 0 lets a test tell a recorded time from a field that was never set.
    static constexpr u32 T0 = 50000;
    void SetUp() override
    {
        startWorld(2, T0);
        flatGrid(game_map[1], 20, 20, 10);
    }

    // The item field carries the phase in a drop, while ask() puts an item id in the same field.
    static net_request drop(u32 stamp, u32 phase = 1, u32 m = 0, f32 x = 2.5f, f32 y = 3.5f)
    {
        net_request rq{};
        rq.uidField = NET_NO_USER;
        rq.cid = 0xFFFFFFFFu;
        rq.tag = 0x1234;
        rq.stamp = stamp;
        rq.type = TYPE_DROP;
        rq.map = m;
        rq.x = x;
        rq.y = y;
        rq.item = phase;
        return rq;
    }
    static net_request ask(u32 id)
    {
        net_request rq = drop(0x99, 0);
        rq.type = TYPE_ITEMREQUEST;
        rq.item = id;
        // The stamp 0x99 is what the reply must echo. The map and position left over from drop()
        // play no part in the expected answers.
        return rq;
    }
    // A burst of `owner` at (x, y) in `f`, as a drop with phase 2 leaves it.
    static void burst(frequency* f, user* owner, f32 x, f32 y)
    {
        // Writes the slot directly, without the stamp, map and stun checks of net_drop. If no slot
        // is inactive, nothing is added. itemCount must rise with each slot made active, since the
        // two are kept in step.
        for (item& it : f->items)
            if (!it.active) {
                it = item{1, sys_tick(), i32(item_total++), x, y, 2, owner->uid};
                ++f->itemCount;
                return;
            }
    }
};

}  // namespace

TEST_F(WorldItem, DropFillsTheLowestFreeSlotOncePerStamp)
{
    user* u = online(0);
    frequency* f = u->frequency;
    net_drop(u, drop(0));  // login left itemStamp at 0
    EXPECT_EQ(f->itemCount, 0u);

    // Coordinates far outside any grid are stored unchanged.
    net_drop(u, drop(1, 1, 0, -7.25f, 1e30f));
    ASSERT_EQ(f->itemCount, 1u);
    const item& it = f->items[0];
    EXPECT_EQ(it.active, 1);
    EXPECT_EQ(it.time, T0);
    EXPECT_EQ(it.id, 0);
    EXPECT_EQ(it.x, -7.25f);
    EXPECT_EQ(it.y, 1e30f);
    EXPECT_EQ(it.phase, 1);
    EXPECT_EQ(it.owner, u->uid);
    EXPECT_EQ(u->itemStamp, 1u);
    EXPECT_EQ(item_total, 1u);

    net_drop(u, drop(1));
    EXPECT_EQ(f->itemCount, 1u);
    net_drop(u, drop(2));
    net_drop(u, drop(3));
    EXPECT_EQ(f->itemCount, 3u);
    EXPECT_TRUE(sent.empty());  // drops are never answered

    // Frees the middle slot by hand and lowers itemCount to match. The next drop takes slot 1, not
    // slot 3, and gets id 3 because ids 0 to 2 are used and are not handed out again.
    f->items[1] = item{0, 0, -1, 0.0f, 0.0f, 0, 0};
    --f->itemCount;
    net_drop(u, drop(4));
    EXPECT_EQ(f->items[1].active, 1);
    EXPECT_EQ(f->items[1].id, 3);
}

// A refused drop changes nothing and does not record its stamp.
TEST_F(WorldItem, RefusedDrops)
{
    struct Case {
        const char* name;
        void (*prepare)(user*);
        net_request rq;
    };
    // The subtraction for hitTime wraps below zero in unsigned arithmetic, yet the difference from
    // T0 is still 100000 ms. The stun is thus judged by the state bit and not by its age.
    const Case cases[] = {
        {"frozen", [](user* u) { u->flags |= USER_FROZEN; }, drop(5)},
        {"stunned, however long ago", [](user* u) { u->state = USER_STATE_HIT; u->hitTime = T0 - 100000; }, drop(5)},
        {"another map", [](user*) {}, drop(5, 1, 1)},
        {"in no frequency", [](user* u) { map_removeUser(0, u); }, drop(5)},
        {"repeated stamp", [](user* u) { u->itemStamp = 5; }, drop(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_resetForTest();
        game_mapDestroy();
        ASSERT_TRUE(game_mapCreate(2));
        user* u = online(0);
        // Taken before prepare runs, because removing the user from the map clears u->frequency
        // and the slots still have to be checked.
        frequency* f = u->frequency;
        c.prepare(u);
        // This is 5 in the repeated-stamp case and 0 in the others.
        const u32 stampBefore = u->itemStamp;
        net_drop(u, c.rq);
        EXPECT_EQ(f->itemCount, 0u);
        EXPECT_EQ(f->items[0].active, 0);
        EXPECT_EQ(u->itemStamp, stampBefore);
        EXPECT_EQ(item_total, 0u);
    }
}

TEST_F(WorldItem, FullFrequencyRefusesAndTheSameDropIsTakenOnceASlotFrees)
{
    user* u = online(0);
    frequency* f = u->frequency;
    // Twenty drops fill the twenty slots, all at phase 2 and on the same tick, so a single step
    // can free them together.
    for (u32 s = 1; s <= 20; ++s)
        net_drop(u, drop(s, 2));
    ASSERT_EQ(f->itemCount, 20u);
    net_drop(u, drop(21));
    // The drop refused for lack of room leaves the stamp at 20 and uses no id. That is why stamp
    // 21 is accepted later and receives id 20.
    EXPECT_EQ(u->itemStamp, 20u);
    EXPECT_EQ(item_total, 20u);

    sys_tickAdvance(4001);
    item_advanceTime(f);  // bursts dropped at phase 2 are freed
    EXPECT_EQ(f->itemCount, 0u);
    net_drop(u, drop(21));
    EXPECT_EQ(f->itemCount, 1u);
    EXPECT_EQ(f->items[0].id, 20);
}

// Lit for more than 4000 ms, burst with a new id for more than 4000 ms, then
// freed; also when the tick count wraps past 0xFFFFFFFF in either phase.
TEST_F(WorldItem, PhasesAdvanceStrictlyAfter4000Ms)
{
    // 0xFFFFF800 wraps during the lit phase. From 0xFFFFF000 the burst comes at 0xFFFFFFA1, so the
    // wrap falls in the burst phase. 0xFFFFFFFF wraps after one millisecond. Ages must be taken by
    // unsigned subtraction for these to pass.
    for (u32 start : {T0, 0xFFFFF800u, 0xFFFFF000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        store_resetForTest();
        game_mapDestroy();
        ASSERT_TRUE(game_mapCreate(2));
        // The ids below are absolute, so the counter has to restart for each start tick.
        item_total = 0;
        sys_tickSet(start);
        user* u = online(0);
        frequency* f = u->frequency;
        net_drop(u, drop(1, 1));
        net_drop(u, drop(2, 0));  // inert
        net_drop(u, drop(3, 7));  // inert

        // An age of exactly 4000 ms is not enough; the change comes at 4001.
        sys_tickSet(start + 4000);
        item_advanceTime(f);
        EXPECT_EQ(f->items[0].phase, 1);
        EXPECT_EQ(f->items[0].id, 0);

        const u32 burstAt = start + 4001;
        sys_tickSet(burstAt);
        item_advanceTime(f);
        EXPECT_EQ(f->items[0].phase, 2);
        // The three drops took ids 0 to 2, so the burst gets 3 and the old id 0 stops matching
        // this item.
        EXPECT_EQ(f->items[0].id, 3);
        // The burst restarts the slot's time, so its own 4000 ms count from here and not from the
        // drop.
        EXPECT_EQ(f->items[0].time, burstAt);
        EXPECT_EQ(item_total, 4u);

        sys_tickSet(burstAt + 4000);
        item_advanceTime(f);
        EXPECT_EQ(f->items[0].active, 1);

        sys_tickSet(burstAt + 4001);
        item_advanceTime(f);
        const item& it = f->items[0];
        // Freeing resets the active flag, id and phase. Time, position and owner keep their old
        // values, so they mean nothing unless active is set.
        EXPECT_EQ(it.active, 0);
        EXPECT_EQ(it.id, -1);
        EXPECT_EQ(it.phase, 0);
        EXPECT_EQ(it.time, burstAt);
        EXPECT_EQ(it.x, 2.5f);
        EXPECT_EQ(it.owner, u->uid);
        EXPECT_EQ(f->itemCount, 2u);

        // Phases 0 and 7 have no timer: these items hold their slots and their places in itemCount
        // however long they wait.
        sys_tickSet(burstAt + 1000000);
        item_advanceTime(f);
        EXPECT_EQ(f->items[1].phase, 0);
        EXPECT_EQ(f->items[2].phase, 7);
        EXPECT_EQ(f->items[1].active, 1);
        EXPECT_EQ(f->itemCount, 2u);
        EXPECT_EQ(item_total, 4u);
    }
}

// One step moves a slot on by one phase only: a lit item long overdue bursts
// and is not freed in the same step.
TEST_F(WorldItem, BurstIsNotFreedInTheSameStep)
{
    user* u = online(0);
    net_drop(u, drop(1, 1));
    // Long enough for both phases together. The step stamps the burst with the current tick, so
    // its age is 0 and it still gets its full time.
    sys_tickAdvance(100000);
    item_advanceTime(u->frequency);
    EXPECT_EQ(u->frequency->items[0].active, 1);
    EXPECT_EQ(u->frequency->items[0].phase, 2);
}

TEST_F(WorldItem, IdsComeFromOneServerWideCounter)
{
    user* a = online(0);
    user* b = online(1);
    net_drop(a, drop(1, 1, 0));
    net_drop(b, drop(1, 1, 1));
    EXPECT_EQ(a->frequency->items[0].id, 0);
    EXPECT_EQ(b->frequency->items[0].id, 1);
    // Only a's frequency is stepped. Its burst gets id 2 because b's drop already took 1 from the
    // shared counter.
    sys_tickAdvance(4001);
    item_advanceTime(a->frequency);
    EXPECT_EQ(a->frequency->items[0].id, 2);
}

TEST_F(WorldItem, ItemRequestAnswersForAnActiveItemOfTheOwnFrequency)
{
    user* u = online(1);
    user* other = online(0);
    net_drop(u, drop(1, 1, 1, 4.5f, -2.0f));
    net_itemRequest(u, ask(0));
    // Ten words, 40 bytes: tag, stamp, uid, type and field mask, then the map, x, y, item id and
    // phase.
    Bytes lit = Wire{}
                    .w(0x1234)
                    .w(0x99)
                    .w(u->uid)
                    .w(TYPE_ITEM)
                    .w(FIELD_MAP | FIELD_POSITION | FIELD_ITEM | FIELD_CID)
                    .w(1)
                    .f(4.5f)
                    .f(-2.0f)
                    .w(0)
                    .w(1)
                    .b;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 40u);
    EXPECT_EQ(sent[0], lit);
    EXPECT_EQ(sentTo[0], net_replyAddr);

    sys_tickAdvance(4001);
    // The burst gives the item id 1, so a client that still asks for id 0 gets no answer.
    item_advanceTime(u->frequency);
    sent.clear();
    net_itemRequest(u, ask(0));      // the id before the burst
    net_itemRequest(u, ask(5));      // never given
    net_itemRequest(other, ask(1));  // another frequency's item
    EXPECT_TRUE(sent.empty());
    net_itemRequest(u, ask(1));
    ASSERT_EQ(sent.size(), 1u);
    // The id follows five header words (20 bytes), the map (4) and the position (8), so it is at
    // offset 32 with the phase at 36.
    EXPECT_EQ(le32_read(sent[0].data() + 32), 1u);
    EXPECT_EQ(le32_read(sent[0].data() + 36), 2u);

    // A frozen or stunned requester is answered all the same.
    u->flags |= USER_FROZEN;
    u->state |= USER_STATE_HIT;
    net_itemRequest(u, ask(1));
    EXPECT_EQ(sent.size(), 2u);

    // Without a frequency there is no item list to search, so the count of replies stays at 2.
    map_removeUser(1, u);
    net_itemRequest(u, ask(1));
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(WorldItem, SquareTestIsStrictAndFailsOnNaN)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 cx, cy, px, py;
        int expected;
    };
    // With a half-width of 0.5 around 10.5 the inside runs from 10.0 to 11.0, both ends excluded;
    // 10.01 and 10.99 are in. A comparison with NaN is false, so a NaN in the centre or the point
    // must give 0. Inside is reported as -1, not 1.
    const Case cases[] = {
        {10.5f, 10.5f, 10.5f, 10.5f, -1}, {10.5f, 10.5f, 10.01f, 10.99f, -1}, {10.5f, 10.5f, 11.0f, 10.5f, 0},
        {10.5f, 10.5f, 10.0f, 10.5f, 0},  {10.5f, 10.5f, 10.5f, 11.0f, 0},    {10.5f, 10.5f, 10.5f, 10.0f, 0},
        {nan, 10.5f, 10.5f, 10.5f, 0},    {10.5f, 10.5f, 10.5f, nan, 0},      {10.5f, nan, 10.5f, 10.5f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSquareIn(c.cx, c.cy, 0.5f, c.px, c.py), c.expected) << c.px << ", " << c.py;
}

TEST_F(WorldItem, BlastReachOnAFlatGridIsAPlusOfOpenSquares)
{
    const item it{1, 0, 0, 10.5f, 10.5f, 2, 0};
    struct Case {
        f32 x, y;
        int expected;
    };
    // The arms reach three squares from the item, each 0.5 to either side of its centre. The third
    // in +y is centred on 13.5, so 13.9 is in and 14.1 is out. Points at 11.0 and 13.0 lie on the
    // edge between two squares and, the test being strict, belong to neither. (11.5, 11.5) is
    // diagonal, so no arm covers it.
    const Case cases[] = {
        {10.5f, 10.5f, -1}, {10.9f, 10.9f, -1}, {10.5f, 13.9f, -1}, {7.1f, 10.5f, -1}, {10.5f, 7.1f, -1},
        {13.9f, 10.5f, -1}, {10.5f, 14.1f, 0},  {11.5f, 11.5f, 0},  {10.5f, 11.0f, 0}, {6.9f, 10.5f, 0},
        {13.0f, 10.5f, 0},  {12.5f, 10.5f, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(symMap_colCheck(&game_map[1], &it, c.x, c.y), c.expected) << c.x << ", " << c.y;
}

// Each arm point is compared with the item's own cell, and an arm ends at its
// first closed point even where points beyond it would be open.
TEST_F(WorldItem, ElevationStepsShieldTheRestOfAnArm)
{
    struct Case {
        const char* name;
        // Elevations of the first and second cells on the +y arm; the item stands on a cell of
        // elevation 10.
        u8 first, second;
        int reachSecond;
    };
    // A difference of 3 from the item's 10 closes a point and 2 does not. In the third case the
    // cells 12 and 13 differ by only 1, but 13 is 3 above the item, so the second point is closed.
    const Case cases[] = {
        {"step of 3 closes the arm", 13, 10, 0},
        {"step of 2 stays open", 12, 10, -1},
        {"second point compared with the item, not the first", 12, 13, 0},
        {"an impassable cell closes the arm", 255, 10, 0},
    };
    const item it{1, 0, 0, 10.5f, 10.5f, 2, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        symMap& m = game_map[1];
        flatGrid(m, 20, 20, 10);
        setCell(m, 10, 11, c.first);
        setCell(m, 10, 12, c.second);
        EXPECT_EQ(symMap_colCheck(&m, &it, 10.5f, 12.5f), c.reachSecond);
        EXPECT_EQ(symMap_colCheck(&m, &it, 10.5f, 9.5f), -1);  // the other arms are untouched
    }

    // An item outside the grid or on an impassable cell reaches only its square.
    symMap& m = game_map[1];
    flatGrid(m, 20, 20, 10);
    setCell(m, 3, 3, 255);
    // The first item stands on the impassable cell (3, 3), the second has x below 0. Neither has a
    // usable elevation of its own to compare arm points with.
    for (const item& lone : {item{1, 0, 0, 3.5f, 3.5f, 2, 0}, item{1, 0, 0, -0.5f, 0.5f, 2, 0}}) {
        EXPECT_EQ(symMap_colCheck(&m, &lone, lone.x + 0.4f, lone.y), -1);
        // One square away an item on open ground would reach this point; here no arm is followed
        // at all.
        EXPECT_EQ(symMap_colCheck(&m, &lone, lone.x + 1.0f, lone.y + 0.01f), 0);
        EXPECT_EQ(symMap_colCheck(&m, &lone, lone.x, lone.y - 1.0f), 0);
    }
}

// A step on one arm shields that arm alone, whichever way it points.
TEST_F(WorldItem, EachArmIsShieldedOnItsOwn)
{
    struct Dir {
        const char* name;
        int dx, dy;
    };
    const Dir dirs[] = {{"+y", 0, 1}, {"-y", 0, -1}, {"-x", -1, 0}, {"+x", 1, 0}};
    const item it{1, 0, 0, 10.5f, 10.5f, 2, 0};
    for (const Dir& d : dirs) {
        SCOPED_TRACE(d.name);
        symMap& m = game_map[1];
        flatGrid(m, 20, 20, 10);
        // Raises just the first cell of this arm by 3. The second and third stay at 10, yet must
        // be out of reach because the arm has already ended.
        setCell(m, 10 + d.dx, 10 + d.dy, 13);
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(symMap_colCheck(&m, &it, 10.5f + f32(k * d.dx), 10.5f + f32(k * d.dy)), 0) << k;
        for (const Dir& o : dirs)
            if (o.dx != d.dx || o.dy != d.dy) {
                // Testing the third square is enough: an arm stops at its first closed point, so
                // reaching the third means the two before it were open.
                EXPECT_EQ(symMap_colCheck(&m, &it, 10.5f + f32(3 * o.dx), 10.5f + f32(3 * o.dy)), -1) << o.name;
            }
    }
}

TEST_F(WorldItem, HitChangesExperienceAndStuns)
{
    struct Case {
        const char* name;
        i32 victimExp;
        bool ownItem;
        int bursts;
        i32 victimAfter, ownerGain;
    };
    // Each burst costs the victim 1 and gives its owner 4, so two bursts take 5 to 3 and 100 to
    // 108. Only a victim at exactly 0 is spared the loss; -3 still drops to -4. The owner gains
    // even when the victim had nothing to lose.
    const Case cases[] = {
        {"one burst", 5, false, 1, 4, 4},
        {"victim at 0 stays at 0", 0, false, 1, 0, 4},
        {"negative goes further down", -3, false, 1, -4, 4},
        {"own item: loss, no gain", 5, true, 1, 4, 0},
        {"two bursts, each counts", 5, false, 2, 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_resetForTest();
        game_mapDestroy();
        ASSERT_TRUE(game_mapCreate(2));
        flatGrid(game_map[1], 20, 20, 10);
        user* victim = online(1);
        user* owner = c.ownItem ? victim : online(1);
        // When the victim owns the item both pointers are the same user, so both assignments have
        // to give the same starting value.
        owner->exp = c.ownItem ? c.victimExp : 100;
        victim->exp = c.victimExp;
        // A bit unrelated to the stun. The expected 0x0101 shows that a hit adds its bit without
        // clearing the others.
        victim->state = 0x0100;
        // Centres 0.1 apart keep the victim inside the square of both bursts. Both count in one
        // call, so the stun from the first must not stop the second.
        for (int i = 0; i < c.bursts; ++i)
            burst(victim->frequency, owner, 10.5f + 0.1f * f32(i), 10.5f);
        victim->x = victim->y = 10.5f;
        // Moves the clock past the tick at which the bursts were made, so hitTime can match only
        // the moment of the hit.
        sys_tickAdvance(7);
        item_isHit(victim->frequency, victim);
        EXPECT_EQ(victim->exp, c.victimAfter);
        if (!c.ownItem) {
            EXPECT_EQ(owner->exp, 100 + c.ownerGain);
        }
        EXPECT_EQ(victim->state, 0x0101);
        EXPECT_EQ(victim->hitTime, sys_tick());
    }
}

TEST_F(WorldItem, OnlyBurstsHitAndNeverOnMapZeroOrAStunnedUser)
{
    ASSERT_TRUE(game_mapCreate(3));
    server_mapTotal = 3;
    // Map 0 gets the same grid as the others, so its missing hit comes from the map number and not
    // from the terrain.
    for (u32 m : {0u, 1u, 2u})
        flatGrid(game_map[m], 20, 20, 10);
    struct Case {
        const char* name;
        u32 map;
        i32 phase;
        u16 state;
        bool hit;
    };
    // The victim always stands on the item's exact position, so a miss is due to the map, the
    // phase or the stun and not to reach.
    const Case cases[] = {
        {"burst on map 1", 1, 2, 0, true}, {"burst on map 2", 2, 2, 0, true},   {"map 0", 0, 2, 0, false},
        {"lit item", 1, 1, 0, false},      {"inert item", 1, 5, 0, false},      {"stunned", 1, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user* owner = online(c.map);
        user* victim = online(c.map);
        owner->exp = 0;
        victim->exp = 5;
        victim->state = c.state;
        // A marker that a hit would overwrite; it must still be 3 wherever no hit is expected.
        victim->hitTime = 3;
        frequency* f = victim->frequency;
        f->items[0] = item{1, 0, 0, 10.5f, 10.5f, c.phase, owner->uid};
        f->itemCount = 1;
        victim->x = victim->y = 10.5f;
        item_isHit(f, victim);
        EXPECT_EQ(victim->exp, c.hit ? 4 : 5);
        EXPECT_EQ(owner->exp, c.hit ? 4 : 0);
        EXPECT_EQ(victim->hitTime, c.hit ? sys_tick() : 3u);
        // Taking both users out empties their seats before the next case. The frequency itself
        // remains, so each case writes slot 0 and itemCount afresh.
        map_removeUser(c.map, owner);
        map_removeUser(c.map, victim);
    }
}
