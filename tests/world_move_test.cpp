// Movement: the frozen and stun rules (across the wrap of the tick count), the
// stored position, the hit test on a move, the warp scan, and user info.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "store/database.h"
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
#include "world/move.h"

namespace {

using wire::Bytes;
using wire::capture;
using wire::sent;
using wire::sentTo;
using wire::Wire;

// Fixture for the movement tests, which count on maps 0, 1 and 2 existing. Its helpers build
// requests by hand, so most tests call net_move directly and skip the datagram parse.
struct WorldMove : wire::WorldTest {
    void SetUp() override
    {
        startWorld(3, 20000);
    }

    // Hides the base function of the same name to give the user a default name.
    static user* online(u32 m, const char* name = "walker") { return WorldTest::online(m, name); }
    // A move request as if parsed, with NET_NO_USER standing for an absent UID field. Tests that
    // leave out seq get 0, the value of a field that was not sent.
    static net_request move(u32 m, f32 x, f32 y, u16 seq = 0)
    {
        net_request rq{};
        rq.uidField = NET_NO_USER;
        rq.cid = 0xFFFFFFFFu;
        rq.tag = 3;
        rq.stamp = 4;
        rq.type = TYPE_MOVE;
        rq.map = m;
        rq.x = x;
        rq.y = y;
        rq.seq = seq;
        return rq;
    }
    static void setWarps(u32 m, std::vector<warp> warps)
    {
        // The count is taken before the vector is moved from; afterwards its size could no longer
        // be relied on.
        game_map[m].warpCount = u16(warps.size());
        game_map[m].warps = std::move(warps);
    }
    // Checks both directions of the link: the user stands in a frequency of map m, and its own
    // pointer names that same frequency.
    static bool seated(const user* u, u32 m)
    {
        for (const frequency* f = game_map[m].frequencyHead; f; f = f->next)
            for (const user* o : f->users)
                if (o == u)
                    return u->frequency == f;
        return false;
    }
};

}  // namespace

TEST_F(WorldMove, StoresThePositionAsReported)
{
    user* u = online(0);
    // Start values that differ from the ones reported, so that a move which stored nothing would
    // fail.
    u->x = u->y = 3.0f;
    u->seq = 9;
    net_move(u, move(0, 250.5f, -40.0f, 0xBEEF));
    EXPECT_EQ(u->x, 250.5f);  // neither the grid nor the bounds are consulted
    EXPECT_EQ(u->y, -40.0f);
    EXPECT_EQ(u->seq, 0xBEEF);
    EXPECT_TRUE(user_isDirty());
    net_move(u, move(0, 0.0f, 0.0f));  // the defaults of absent fields
    EXPECT_EQ(u->x, 0.0f);
    EXPECT_EQ(u->seq, 0);
    EXPECT_TRUE(sent.empty());
}

// Through the parse: a coordinate that is not a number arrives as 0, and the
// high half of the Seq word is dropped.
TEST_F(WorldMove, NonFiniteCoordinatesArriveAsZero)
{
    user* u = online(0);
    // The datagram goes through the full receive path, so its hash has to match the user's
    // session.
    const u8 token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(u->sessionHash, token, 8);
    // Plus and minus infinity, then two NaNs, the second with its sign bit and a payload bit set.
    for (u32 bad : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u}) {
        Bytes d = Wire{}
                      .w(0)
                      .w(1)
                      .w(u->uid)
                      .w(TYPE_MOVE)
                      .w(FIELD_HASH | FIELD_MAP | FIELD_POSITION | FIELD_SEQ)
                      .raw(token, 8)
                      .w(0)
                      .w(bad)
                      .w(f32_bits(6.5f))
                      .w(0x00010005)
                      .b;
        // Set again on each pass, so that the 0 below must come from this datagram and not from
        // the one before.
        u->x = 1.0f;
        {
            net_handleDatagram(d.data(), int(d.size()), sys_addrLoopback(4000));
        }
        // Compared by bits, so -0.0 would not pass for 0.
        EXPECT_EQ(f32_bits(u->x), 0u) << std::hex << bad;
        EXPECT_EQ(u->y, 6.5f);
        // 0x00010005 keeps its low half, 5.
        EXPECT_EQ(u->seq, 5);
    }
}

TEST_F(WorldMove, DroppedMoves)
{
    struct Case {
        const char* name;
        u32 userMap;
        u8 flags;
        net_request rq;
    };
    // The second and third case both name a map the user is not on. An absent Map field reads as
    // 0, which is a mismatch for a user on map 1.
    const Case cases[] = {
        {"frozen", 0, USER_ONLINE | USER_FROZEN, move(0, 5.0f, 5.0f)},
        {"user on map 1, no Map field", 1, USER_ONLINE, move(0, 5.0f, 5.0f)},
        {"another map", 0, USER_ONLINE, move(2, 5.0f, 5.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user* u = online(c.userMap);
        u->flags = c.flags;
        u->x = u->y = 1.5f;
        net_move(u, c.rq);
        EXPECT_EQ(u->x, 1.5f);
        EXPECT_EQ(u->seq, 0);
    }
}

// A hit holds the user for more than 4000 ms; the first move after that clears
// only the hit bit, even when its Map is wrong. Also across the wrap.
TEST_F(WorldMove, StunLastsMoreThan4000Ms)
{
    // Two of the hit times lie close before the wrap: 0xFFFFF830 is 2000 ms short of it, so 4000
    // ms later the tick count reads 2000.
    for (u32 hitAt : {20000u, 0xFFFFF830u, 0xFFFFFFFFu, 0x00000005u}) {
        SCOPED_TRACE(hitAt);
        user* u = online(1);
        // 0x8000 is a second bit beside the hit bit, there to show that the end of the stun leaves
        // it alone.
        u->state = 0x8001;
        u->hitTime = hitAt;
        u->x = 1.5f;
        // Taken as a plain unsigned difference, a tick 4000 ms before the hit would read as
        // 4294963296 ms after it and end the stun.
        sys_tickSet(hitAt - 4000);  // as long before the hit: also too soon
        net_move(u, move(1, 5.0f, 5.0f));
        sys_tickSet(hitAt + 4000);
        net_move(u, move(1, 5.0f, 5.0f));
        EXPECT_EQ(u->x, 1.5f);
        EXPECT_EQ(u->state, 0x8001);

        sys_tickSet(hitAt + 4001);
        // This move names map 0 while the user stands on map 1: the stun ends, but the position is
        // not stored.
        net_move(u, move(0, 6.0f, 6.0f));
        EXPECT_EQ(u->state, 0x8000);
        EXPECT_EQ(u->x, 1.5f);
        net_move(u, move(1, 6.0f, 6.0f));
        EXPECT_EQ(u->x, 6.0f);
    }
}

// The move runs the hit test at the stored position; a stunned user's first
// move after the stun can be hit again at once.
TEST_F(WorldMove, MoveIntoABurstHitsAndStunsAgainAfterTheStun)
{
    symMap& m = game_map[1];
    m.width = m.height = 20;
    // 20 x 20 cells at one height, so no step between them is refused for its elevation.
    m.grid.assign(400, 10);
    user* owner = online(1);
    user* victim = online(1);
    victim->exp = 5;
    frequency* f = victim->frequency;
    // The item is put straight into the victim's own frequency with the owner's uid, so no drop
    // request or timer is needed.
    f->items[4] = item{1, sys_tick(), 9, 10.5f, 10.5f, 2, owner->uid};
    f->itemCount = 1;

    // The victim lands two cells from the item and is hit: it loses 1 exp and the owner gains 4.
    net_move(victim, move(1, 10.5f, 12.5f));
    EXPECT_EQ(victim->exp, 4);
    EXPECT_EQ(owner->exp, 4);
    EXPECT_EQ(victim->state & USER_STATE_HIT, USER_STATE_HIT);
    EXPECT_EQ(victim->hitTime, sys_tick());

    // Kept because the second hit overwrites hitTime.
    const u32 hitAt = sys_tick();
    // 4001 ms is the first moment at which a move counts again. The same item then hits once more,
    // bringing the owner to 8.
    sys_tickAdvance(4001);
    net_move(victim, move(1, 10.5f, 10.5f));
    EXPECT_EQ(victim->exp, 3);
    EXPECT_EQ(owner->exp, 8);
    EXPECT_EQ(victim->hitTime, hitAt + 4001);
}

TEST_F(WorldMove, WarpSquareIsClosedAndOnlyKindOneFires)
{
    struct Case {
        i32 kind;
        f32 x, y;
        bool warps;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The warp on tile (5, 7) covers 5 to 6 and 7 to 8 with both edges included, so (6, 8) fires
    // and 6.001 does not. Kinds 0 and 2 do nothing inside the square, and NaN fails the
    // comparisons.
    const Case cases[] = {
        {1, 5.0f, 7.0f, true},    {1, 6.0f, 8.0f, true},    {1, 5.5f, 7.5f, true},  {1, 4.999f, 7.5f, false},
        {1, 6.001f, 7.5f, false}, {1, 5.5f, 8.001f, false}, {1, 5.5f, 6.99f, false}, {2, 5.5f, 7.5f, false},
        {0, 5.5f, 7.5f, false},   {1, nan, 7.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.x << ", " << c.y);
        setWarps(0, {{c.kind, 5, 7, 1, 2.5f, -3.5f}});
        user* u = online(0);
        net_request rq = move(0, 0.0f, 0.0f);
        rq.x = c.x;
        rq.y = c.y;
        net_move(u, rq);
        EXPECT_EQ(u->map, c.warps ? 1u : 0u);
        // A changed map number alone is not enough: the user must also have a place in a frequency
        // of that map.
        EXPECT_TRUE(seated(u, u->map));
        if (c.warps) {
            EXPECT_EQ(u->x, 2.5f);
            EXPECT_EQ(u->y, -3.5f);
        }
        // Takes the user off again, so that users do not pile up on the maps from case to case.
        map_removeUser(u->map, u);
    }
}

// The scan goes on through the table of the starting map, testing each later
// warp against where the earlier ones led.
TEST_F(WorldMove, WarpChainFollowsTheTableOrder)
{
    const warp a{1, 1, 1, 1, 10.5f, 10.5f};
    const warp b{1, 10, 10, 2, 3.0f, 3.0f};
    struct Case {
        std::vector<warp> table;
        u32 map;
        f32 x, y;
    };
    // With {a, b}, a leads to (10.5, 10.5), which lies on b's tile, and b leads on to map 2. With
    // {b, a}, b is tested against (1.5, 1.5) and passed over, then a fires and the scan ends on
    // map 1.
    const Case cases[] = {{{a, b}, 2, 3.0f, 3.0f}, {{b, a}, 1, 10.5f, 10.5f}};
    for (const Case& c : cases) {
        setWarps(0, c.table);
        // This warp lies just where a arrives and leads back to map 0, so using it would change
        // the result.
        setWarps(1, {{1, 10, 10, 0, 1.5f, 1.5f}});  // the target map's own table plays no part
        user* u = online(0);
        net_move(u, move(0, 1.5f, 1.5f));
        EXPECT_EQ(u->map, c.map);
        EXPECT_EQ(u->x, c.x);
        EXPECT_EQ(u->y, c.y);
        EXPECT_TRUE(seated(u, c.map));
        EXPECT_EQ(game_map[0].frequencyHead->userCount, 0u);
        map_removeUser(u->map, u);
    }
}

TEST_F(WorldMove, WarpToTheOwnMapReseatsTheUser)
{
    std::vector<user*> crowd;
    // A frequency seats eight users, so the ninth opens a second one.
    for (int i = 0; i < 9; ++i)
        crowd.push_back(online(0));
    user* u = crowd[8];
    frequency* first = game_map[0].frequencyHead;
    ASSERT_NE(u->frequency, first);
    // Frees a seat in the first frequency. The warp back to map 0 takes the user out and seats it
    // anew, and the search finds that gap at index 2 before the second frequency.
    map_removeUser(0, crowd[2]);
    setWarps(0, {{1, 0, 0, 0, 30.0f, 30.0f}});
    net_move(u, move(0, 0.5f, 0.5f));
    EXPECT_EQ(u->frequency, first);
    EXPECT_EQ(first->users[2], u);
    // The second frequency stays in the list although its last user has left.
    EXPECT_EQ(first->next->userCount, 0u);
}

// A target that is no map leaves the user on it in no frequency, and every
// later move is dropped.
TEST_F(WorldMove, WarpToAMissingMapLeavesTheUserInNoFrequency)
{
    setWarps(0, {{1, 0, 0, 99, 1.0f, 1.0f}});
    user* u = online(0);
    net_move(u, move(0, 0.5f, 0.5f));
    EXPECT_EQ(u->map, 99u);
    EXPECT_EQ(u->frequency, nullptr);
    EXPECT_EQ(game_map[0].frequencyHead->userCount, 0u);
    // The user's map is now 99, so a move naming any of the real maps is a mismatch and x stays at
    // the warp's target.
    for (u32 m : {0u, 1u, 2u})
        net_move(u, move(m, 7.0f, 7.0f));
    EXPECT_EQ(u->x, 1.0f);
}

TEST_F(WorldMove, ClientMustFollowTheWarpToItsNewMap)
{
    setWarps(0, {{1, 0, 0, 1, 8.0f, 8.0f}});
    user* u = online(0);
    net_move(u, move(0, 0.5f, 0.5f));
    ASSERT_EQ(u->map, 1u);
    // A move still naming the old map is dropped, so the client cannot undo the warp with a
    // position from before it.
    net_move(u, move(0, 4.0f, 4.0f));
    EXPECT_EQ(u->x, 8.0f);
    net_move(u, move(1, 4.0f, 4.0f));
    EXPECT_EQ(u->x, 4.0f);
}

TEST_F(WorldMove, UserInfoAnswersForAnyExistingUser)
{
    user* asker = online(0, "asker");
    // Frozen and stunned users may still ask, and a banned, offline user without a frequency can
    // still be asked about.
    asker->flags |= USER_FROZEN;
    asker->state = USER_STATE_HIT;
    user* other = online(2, "other");
    other->flags = USER_BANNED;  // offline
    map_removeUser(2, other);
    other->fashion = {0x1234, 0xCD, 2, 3, 4, 5, 6, 7, 8, 0xFFFF};
    // Bytes after the name's NUL at index 5. The reply carries the 16 bytes of the name field as
    // stored, these included.
    std::memcpy(other->name + 6, "junk", 4);

    net_request rq = move(0, 0.0f, 0.0f);
    rq.type = TYPE_USERINFO;
    rq.tag = 0xA1;
    rq.stamp = 0xB2;
    rq.uidField = other->uid;
    net_userInfo(asker, rq);
    ASSERT_EQ(sent.size(), 1u);
    // Tag and stamp are echoed from the request, and the uid in the header is the asker's. The
    // fashion goes out as five words of two 16-bit halves, the first value in the high half:
    // 0x1234 and 0xCD make 0x123400CD.
    Bytes expected = Wire{}
                         .w(0xA1)
                         .w(0xB2)
                         .w(asker->uid)
                         .w(TYPE_USERINFOREPLY)
                         .w(FIELD_UID | FIELD_NAME | FIELD_FASHION)
                         .w(other->uid)
                         .raw(other->name, 16)
                         .w(0x123400CD)
                         .w(0x00020003)
                         .w(0x00040005)
                         .w(0x00060007)
                         .w(0x0008FFFF)
                         .b;
    // Five header words, the uid, 16 name bytes and five fashion words: 20 + 4 + 16 + 20.
    EXPECT_EQ(sent[0].size(), 60u);
    EXPECT_EQ(sent[0], expected);
    // The reply goes to the address being answered, not to the one stored with the user.
    EXPECT_EQ(sentTo[0], net_replyAddr);
    EXPECT_NE(sentTo[0], asker->addr);

    // An unknown uid and a missing UID field are both met with silence, so the count of sent
    // packets stays at one.
    rq.uidField = other->uid + 1;
    net_userInfo(asker, rq);
    rq.uidField = NET_NO_USER;  // no UID field
    net_userInfo(asker, rq);
    EXPECT_EQ(sent.size(), 1u);
}
