// Rounds of play against the real server: a warp chain onto the battle map, a
// bomb seen lit, burst with a new id and gone in the tick's item list, a step
// in the ground that shields a player, a hit with its experience and stun; and
// the chat ring fetched by id.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Reply;
using e2e::Server;
using e2e::ServerOptions;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t T_DROP = 4, T_MOVE = 8, T_CHAT = 9, T_USERINFO = 11, T_CHATREQUEST = 12,
                        T_ITEMREQUEST = 13, T_LISTITEM = 231, T_CHATMESSAGE = 232, T_LISTCHAT = 233,
                        T_LISTPERSONA = 234, T_CHATACK = 240, T_ITEM = 245, T_USERINFOREPLY = 246;

long msSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Requests are handled in the order they arrive, so every pass built after
// the reply to this user info request shows what came before it. A pass
// built just before may still be on its way from the sender thread (only
// one: a pass waits for the one before), so the next persona list is
// dropped; the one after it is from a later pass.
void sync(Client& c)
{
    c.send(c.request(T_USERINFO).uidField(c.uid));
    ASSERT_TRUE(c.recvType(T_USERINFOREPLY, 2000));
    ASSERT_TRUE(c.recvType(T_LISTPERSONA, 2000));
}

struct Persona {
    std::uint32_t map;
    float x, y;
    std::uint32_t state;  // state in the high half, seq in the low half
    std::int32_t exp;
};

// The entry for `uid` in the next persona list.
std::optional<Persona> personaOf(Client& c, std::uint32_t uid)
{
    auto r = c.recvType(T_LISTPERSONA, 2000);
    if (!r)
        return std::nullopt;
    int list = r->offsetOf(e2e::F_LISTPERSONA);
    for (int i = 0; i < 8; ++i) {
        std::size_t e = std::size_t(list + 20 * i);
        if (r->u32At(e) == uid)
            return Persona{r->u32At(std::size_t(r->offsetOf(e2e::F_MAP))), r->f32At(e + 4), r->f32At(e + 8),
                           r->u32At(e + 12), std::int32_t(r->u32At(e + 16))};
    }
    return std::nullopt;
}

// Item slot 0 of the next item lists until it differs from `from`.
std::optional<std::int32_t> slotZeroChange(Client& c, std::int32_t from, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        auto r = c.recvType(T_LISTITEM, 1000);
        if (!r)
            continue;
        auto id = std::int32_t(r->u32At(std::size_t(r->offsetOf(e2e::F_LISTITEM))));
        if (id != from)
            return id;
    }
    return std::nullopt;
}

void move(Client& c, std::uint32_t map, float x, float y, std::uint32_t seq)
{
    c.send(c.request(T_MOVE).map(map).position(x, y).seq(seq));
}

}  // namespace

TEST(WorldRound, WarpChainThenABombBurstsHitsAndIsShieldedByAStep)
{
    ServerOptions o;
    o.mapTotal = 3;
    Server s(o);
    // Map 0: warp A at (1, 1) to map 2, and later in the table warp B at
    // (10, 10) to map 1, whose square holds where A leads.
    e2e::writeFile(s.dir() + "/map/0.esm",
                   e2e::mapFile(16, 16, Bytes(256, 0), {{1, 1, 1, 2, 10.5f, 10.5f}, {1, 10, 10, 1, 5.5f, 5.5f}}));
    // Map 1: flat at 10 with a step up to 13 at cell (5, 7).
    Bytes ground(400, 10);
    ground[7 * 20 + 5] = 13;
    e2e::writeFile(s.dir() + "/map/1.esm", e2e::mapFile(20, 20, ground));
    e2e::writeFile(s.dir() + "/map/2.esm", e2e::mapFile(20, 20, Bytes(400, 0)));
    s.start();

    Client alice(s.port()), bob(s.port());
    ASSERT_EQ(alice.registerUser("alice", "secret"), 252u);
    ASSERT_EQ(bob.registerUser("bob", "secret"), 252u);
    s.console("setExp bob 5");
    ASSERT_EQ(alice.login("alice", "secret")->type, 247u);
    ASSERT_EQ(bob.login("bob", "secret")->type, 247u);

    for (Client* c : {&alice, &bob}) {
        move(*c, 0, 1.5f, 1.5f, 1);
        sync(*c);
        auto me = personaOf(*c, c->uid);
        ASSERT_TRUE(me);
        EXPECT_EQ(me->map, 1u);
        EXPECT_EQ(me->x, 5.5f);
        EXPECT_EQ(me->y, 5.5f);
    }

    // Lit: in the item list, and described by the item request.
    auto dropped = Clock::now();
    auto drop = alice.request(T_DROP).map(1).position(5.5f, 5.5f).item(1);
    drop.stamp = 1;
    alice.send(drop);
    sync(alice);
    auto lit = slotZeroChange(alice, -1, 2000);
    ASSERT_TRUE(lit);
    auto ask = alice.request(T_ITEMREQUEST).item(std::uint32_t(*lit));
    ask.tag = 0x51;
    ask.stamp = 0x52;
    alice.send(ask);
    auto r = alice.recvType(T_ITEM, 2000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw.size(), 40u);
    EXPECT_EQ(r->tag, 0x51u);
    EXPECT_EQ(r->stamp, 0x52u);
    EXPECT_EQ(r->uid, alice.uid);
    EXPECT_EQ(r->flags, e2e::F_MAP | e2e::F_POSITION | e2e::F_ITEM | e2e::F_CID);
    EXPECT_EQ(r->u32At(20), 1u);
    EXPECT_EQ(r->f32At(24), 5.5f);
    EXPECT_EQ(r->f32At(28), 5.5f);
    EXPECT_EQ(r->u32At(32), std::uint32_t(*lit));
    EXPECT_EQ(r->u32At(36), 1u);

    // Burst: a new id, more than 4000 ms after the drop.
    auto burstId = slotZeroChange(alice, *lit, 6000);
    ASSERT_TRUE(burstId);
    auto burstSeen = Clock::now();
    EXPECT_NE(*burstId, -1);
    EXPECT_GE(msSince(dropped), 3990);
    alice.send(alice.request(T_ITEMREQUEST).item(std::uint32_t(*burstId)));
    r = alice.recvType(T_ITEM, 2000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->u32At(36), 2u);

    // Two cells towards +y lie behind the step: no hit.
    move(bob, 1, 5.5f, 7.5f, 2);
    sync(bob);
    auto b = personaOf(bob, bob.uid);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->state, 2u);
    EXPECT_EQ(b->exp, 5);

    // Two cells towards +x are open ground: hit, stunned, the owner gains.
    move(bob, 1, 7.5f, 5.5f, 3);
    sync(bob);
    b = personaOf(bob, bob.uid);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->state, 0x00010003u);
    EXPECT_EQ(b->exp, 4);
    sync(alice);
    auto a = personaOf(alice, alice.uid);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->exp, 4);

    // Stunned: the next move is dropped.
    move(bob, 1, 9.5f, 9.5f, 4);
    sync(bob);
    b = personaOf(bob, bob.uid);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->x, 7.5f);
    EXPECT_EQ(b->state, 0x00010003u);

    // Gone, more than 4000 ms after the burst.
    auto gone = slotZeroChange(alice, *burstId, 6000);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, -1);
    EXPECT_GE(msSince(burstSeen), 3900);
}

TEST(WorldRound, ChatMessagesComeBackByIdAndTheSeventhOverwritesTheFirst)
{
    Server s;
    s.start();
    Client alice(s.port());
    ASSERT_EQ(alice.registerUser("alice", "secret"), 252u);
    ASSERT_EQ(alice.login("alice", "secret")->type, 247u);

    for (std::uint32_t i = 1; i <= 7; ++i) {
        auto post = alice.request(T_CHAT).map(0).text("m" + std::to_string(i));
        post.stamp = i;
        alice.send(post);
        auto ack = alice.recvType(T_CHATACK, 2000);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->raw.size(), 20u);
        EXPECT_EQ(ack->stamp, i);
    }
    sync(alice);
    auto list = alice.recvType(T_LISTCHAT, 3000);
    ASSERT_TRUE(list);
    const std::uint32_t ids[6] = {2, 3, 4, 5, 6, 1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(list->u32At(20 + 4 * std::size_t(i)), ids[i]) << i;

    alice.send(alice.request(T_CHATREQUEST).cid(0));
    EXPECT_TRUE(alice.silent(T_CHATMESSAGE, 500));
    auto ask = alice.request(T_CHATREQUEST).cid(6);
    ask.stamp = 0x77;
    alice.send(ask);
    auto msg = alice.recvType(T_CHATMESSAGE, 2000);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->raw.size(), 76u);
    EXPECT_EQ(msg->stamp, 0x77u);
    EXPECT_EQ(msg->flags, e2e::F_UID | e2e::F_TEXT | e2e::F_CID);
    EXPECT_EQ(msg->u32At(20), alice.uid);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg->raw.data() + 24)), "m7");
    EXPECT_EQ(msg->u32At(72), 6u);
}

// With nobody online passes come once a second, but an item's phases do not
// stretch: a lit bomb dropped 0.85 s before its owner, the last player, is
// kicked bursts and is freed just over 8 s after the drop, so a player who
// logs in 8.5 s after it finds its slot free (a pass a second would keep it
// until about 9 s or later).
TEST(WorldRound, ABombOutlivesNobodyOnlineByNoMoreThanItsPhases)
{
    Server s;
    s.start();
    Client alice(s.port()), bob(s.port());
    ASSERT_EQ(alice.registerUser("alice", "secret"), 252u);
    ASSERT_EQ(bob.registerUser("bob", "secret"), 252u);
    ASSERT_EQ(alice.login("alice", "secret")->type, 247u);
    sync(alice);
    auto drop = alice.request(T_DROP).map(0).position(3.0f, 3.0f).item(1);
    drop.stamp = 1;
    const auto dropped = Clock::now();
    alice.send(drop);
    sync(alice);
    auto lit = slotZeroChange(alice, -1, 2000);
    ASSERT_TRUE(lit);
    std::this_thread::sleep_until(dropped + std::chrono::milliseconds(850));
    s.console("kick alice");
    std::this_thread::sleep_until(dropped + std::chrono::milliseconds(8500));
    ASSERT_EQ(bob.login("bob", "secret")->type, 247u);
    auto r = bob.recvType(T_LISTITEM, 2000);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::int32_t(r->u32At(std::size_t(r->offsetOf(e2e::F_LISTITEM)))), -1)
        << "the bomb is still there " << msSince(dropped) << " ms after its drop";
}
