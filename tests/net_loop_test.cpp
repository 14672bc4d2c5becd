// The network loop in-process on the test clock: registration and login with
// every reply byte for byte, the session check, the world tick's packets and
// time-outs (across the wrap of the tick count), the login throttle and the
// hold on tick packets toward an address with too many unconfirmed sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/digest.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/events.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/session.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "support/e2e.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "core/core_testing.h"
#include "net/net_testing.h"

namespace {

using Bytes = std::vector<u8>;
using e2e::Packet;

struct Sent {
    Bytes data;
    sys_addr to;
    u32 type() const { return le32_read(&data[12]); }
    u32 word(std::size_t off) const { return le32_read(&data[off]); }
};
std::vector<Sent> sent;
void capture(const u8* data, int len, const sys_addr& to) { sent.push_back({Bytes(data, data + len), to}); }

// Little-endian words, written apart from the server's writers.
Bytes words(std::initializer_list<u32> ws)
{
    Bytes b;
    for (u32 w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(u8(w >> (8 * i)));
    return b;
}

const sys_addr HOME = sys_addrMake(0x0100007Fu, 4000);   // 127.0.0.1:4000
const sys_addr HOME2 = sys_addrMake(0x0100007Fu, 4001);  // same address, other port
const sys_addr AWAY = sys_addrMake(0x0200007Fu, 5000);   // 127.0.0.2:5000

constexpr u32 START = 0xFFFFF000u;  // close to the wrap of the tick count

struct NetLoop : ::testing::Test {
    void SetUp() override
    {
        core_resetForTest();
        server_mapTotal = 2;
        ASSERT_TRUE(game_mapCreate(2));
        store_resetForTest();
        chat_total = 0;
        item_total = 0;
        sys_tickUseTestClock(START);
        net_loopStart(START);
        sent.clear();
        net_setSendHook(capture);
        // Most tests register many accounts from one address; the limit's
        // own tests turn it on.
        throttle_registration = {0, 1};
        warnings = std::tmpfile();
        event_redirectForTest(warnings);
        event_enable(false, true);
    }
    void TearDown() override
    {
        event_flush();
        event_enable(false, false);
        event_redirectForTest(nullptr);
        std::fclose(warnings);
        throttle_registration = throttle_registerLimit{};
        net_setSendHook(nullptr);
        net_loopStart(0);
        game_mapDestroy();
        store_resetForTest();
        core_resetForTest();
        sys_tickUseRealClock();
    }

    std::FILE* warnings = nullptr;
    long warnedUpTo = 0;
    // The warning lines written since the last call, without their time stamps.
    std::string warned()
    {
        event_flush();
        std::string out;
        char buf[512];
        std::fseek(warnings, warnedUpTo, SEEK_SET);
        while (std::fgets(buf, sizeof buf, warnings))
            out += std::strlen(buf) > 21 ? buf + 21 : buf;  // "2026-12-22T19:10:03Z "
        warnedUpTo = std::ftell(warnings);
        return out;
    }

    // Hands one datagram to the loop and returns what it sent.
    static std::vector<Sent> handle(const Bytes& d, const sys_addr& from = HOME)
    {
        sent.clear();
        {
            net_handleDatagram(d.data(), int(d.size()), from);
        }
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    static std::vector<Sent> handle(const Packet& p, const sys_addr& from = HOME) { return handle(p.bytes(), from); }
    // The type of the one reply, or 0 when none came.
    static u32 answer(const Packet& p, const sys_addr& from = HOME)
    {
        std::vector<Sent> r = handle(p, from);
        EXPECT_LE(r.size(), 1u);
        return r.empty() ? 0 : r[0].type();
    }

    static Packet reg(const std::string& name, const std::string& pass, u32 stamp = 1)
    {
        Packet p;
        p.type = TYPE_REGISTER;
        p.tag = 0xA1B2C3D4u;
        p.stamp = stamp;
        p.name(name).password(pass);
        return p;
    }
    static Packet login(const std::string& name, const std::string& pass, u32 version = 1)
    {
        Packet p;
        p.type = TYPE_LOGIN;
        p.tag = 0x01020304u;
        p.stamp = 0x0A0B0C0Du;
        p.version(version).name(name).password(pass);
        return p;
    }
    static Packet request(const user* u, u32 type)
    {
        Packet p;
        p.type = type;
        p.uid = u->uid;
        p.stamp = 77;
        p.hash(Bytes(u->sessionHash, u->sessionHash + 8));
        return p;
    }

    // Registers and logs in `name` from `from`; returns the record.
    static user* online(const std::string& name, const sys_addr& from = HOME)
    {
        EXPECT_EQ(answer(reg(name, "secret"), from), TYPE_REGISTERED);
        EXPECT_EQ(answer(login(name, "secret"), from), TYPE_LOGINOK);
        return user_findByWord(name.c_str());
    }

    // Runs one pass at the current clock and returns its packets.
    static std::vector<Sent> pass()
    {
        sent.clear();
        {
            tick_pass(sys_tick());
        }
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    static std::vector<u32> typesTo(const std::vector<Sent>& s, const user* u)
    {
        std::vector<u32> t;
        for (const Sent& x : s)
            if (x.word(8) == u->uid)
                t.push_back(x.type());
        return t;
    }
};

const std::vector<u32> FULL_PASS = {TYPE_LISTITEM, TYPE_LISTCHAT, TYPE_LISTPERSONA};

}  // namespace

TEST_F(NetLoop, RegistrationAnswersEachCaseWithTheRightCode)
{
    Packet noFields;
    noFields.type = TYPE_REGISTER;
    Packet noPassword = reg("abc", "x");
    noPassword.fields.pop_back();
    struct Case {
        const char* what;
        Packet p;
        sys_addr from;
        u32 reply;
    } cases[] = {
        {"no fields", noFields, HOME, TYPE_NAMESHORT},
        {"two-letter name", reg("ab", "secret"), HOME, TYPE_NAMESHORT},
        {"two-letter password", reg("abc", "pw"), HOME, TYPE_PASSWORDSHORT},
        {"no password", noPassword, HOME, TYPE_PASSWORDSHORT},
        {"new", reg("abc", "pwd", 9), HOME, TYPE_REGISTERED},
        {"same stamp, same address", reg("abc", "other", 9), HOME, TYPE_REGISTERED},
        {"same stamp, other port", reg("abc", "pwd", 9), HOME2, TYPE_REGISTERED},
        {"other stamp", reg("abc", "pwd", 10), HOME, TYPE_NAMETAKEN},
        {"same stamp, other address", reg("abc", "pwd", 9), AWAY, TYPE_NAMETAKEN},
        {"case matters", reg("Abc", "pwd", 9), AWAY, TYPE_REGISTERED},
    };
    for (const Case& c : cases) {
        std::vector<Sent> r = handle(c.p, c.from);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].data, words({c.p.tag, c.p.stamp, 0xFFFFFFFFu, c.reply, 0})) << c.what;
        EXPECT_EQ(r[0].to, c.from) << c.what;
    }
    EXPECT_EQ(user_total, 2u) << "repeats and refusals create nobody";
    EXPECT_EQ(handle(Bytes(19, 0)).size(), 0u) << "shorter than a header";
}

TEST_F(NetLoop, RegistrationCreatesAnOfflineUserWithItsFields)
{
    Packet p;
    p.type = TYPE_REGISTER;
    p.stamp = 0x5150;
    Bytes name = {'b', 'o', 'b', 0, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 9};
    p.field(e2e::F_NAME, name).password("hunter").field(e2e::F_FASHION, e2e::fashionField({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    sys_tickSet(0x12345678u);
    ASSERT_EQ(answer(p, AWAY), TYPE_REGISTERED);
    user* u = user_find(0);
    ASSERT_NE(u, nullptr);
    name[15] = 0;  // the last byte is always cleared
    EXPECT_EQ(Bytes(u->name, u->name + 16), name) << "the bytes after the end travel too";
    u8 pw[16] = {'h', 'u', 'n', 't', 'e', 'r'};
    u8 digest[8];
    util_digest(digest, pw);
    EXPECT_EQ(std::memcmp(u->passHash, digest, 8), 0);
    EXPECT_EQ(u->flags, 0);
    EXPECT_EQ(u->ip, 0x0200007Fu);
    EXPECT_EQ(u->createTime, 0x12345678u);
    EXPECT_EQ(u->lastTime, 0x12345678u);
    EXPECT_EQ(u->regStamp, 0x5150u);
    EXPECT_EQ(u->addr, sys_addr{});
    EXPECT_EQ(u->fashion, (fashion_t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(u->map, 0u);
    EXPECT_EQ(f32_bits(u->x), 0x40400000u);
    EXPECT_EQ(f32_bits(u->y), 0x40400000u);
    EXPECT_EQ(u->frequency, nullptr);
    EXPECT_EQ(Bytes(u->sessionHash, u->sessionHash + 8), Bytes(8, 0));
    EXPECT_EQ(answer(reg("carol", "secret", 2)), TYPE_REGISTERED);
    EXPECT_EQ(user_find(1)->fashion, fashion_t{}) << "no Fashion field: all zero";
}

TEST_F(NetLoop, LoginRefusalsComeInTheirOrder)
{
    ASSERT_EQ(answer(reg("alice", "secret")), TYPE_REGISTERED);
    ASSERT_EQ(answer(reg("banned", "secret", 2)), TYPE_REGISTERED);
    ASSERT_EQ(answer(reg("frozen", "secret", 3)), TYPE_REGISTERED);
    user_findByWord("banned")->flags |= USER_BANNED;
    user_findByWord("frozen")->flags |= USER_FROZEN;
    Packet noVersion = login("nobody", "x");
    noVersion.fields.erase(noVersion.fields.begin());
    Packet noName = login("alice", "secret");
    noName.fields.erase(noName.fields.begin() + 1);
    Packet noPassword = login("alice", "secret");
    noPassword.fields.pop_back();
    struct Case {
        const char* what;
        Packet p;
        u32 reply;
    } cases[] = {
        {"no version, unknown name", noVersion, TYPE_WRONGVERSION},
        {"wrong version", login("alice", "secret", 2), TYPE_WRONGVERSION},
        {"no name", noName, TYPE_NOSUCHUSER},
        {"unknown name", login("Alice", "secret"), TYPE_NOSUCHUSER},
        {"no password", noPassword, TYPE_WRONGPASSWORD},
        {"wrong password", login("alice", "secreT"), TYPE_WRONGPASSWORD},
        {"banned, wrong password", login("banned", "wrong"), TYPE_WRONGPASSWORD},
        {"banned", login("banned", "secret"), TYPE_BANNED},
    };
    for (const Case& c : cases) {
        std::vector<Sent> r = handle(c.p);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].data, words({c.p.tag, c.p.stamp, 0xFFFFFFFFu, c.reply, 0})) << c.what;
    }
    for (const user* u = user_root; u; u = u->next)
        EXPECT_FALSE(u->flags & USER_ONLINE) << "a refusal changes nothing";
    EXPECT_EQ(answer(login("frozen", "secret")), TYPE_LOGINOK);
}

TEST_F(NetLoop, AcceptedLoginIsByteExactAndPlacesTheUser)
{
    Packet r = reg("alice", "secret");
    r.field(e2e::F_FASHION, e2e::fashionField({0x1234, 0xCD, 2, 3, 4, 5, 6, 7, 8, 0xBEEF}));
    ASSERT_EQ(answer(r), TYPE_REGISTERED);
    user* u = user_find(0);
    u->state = 3;
    u->chatStamp = u->itemStamp = u->hitTime = 9;
    sys_tickAdvance(0x2000);  // past the wrap
    std::vector<Sent> out = handle(login("alice", "secret"), HOME2);
    ASSERT_EQ(out.size(), 1u);
    const Sent& s = out[0];
    Bytes want = words({0x01020304u, 0x0A0B0C0Du, 0, TYPE_LOGINOK, 0x0F000000u});
    Bytes token(u->sessionHash, u->sessionHash + 8);
    want.insert(want.end(), token.begin(), token.end());
    Bytes fashion = {0xCD, 0, 0x34, 0x12, 3, 0, 2, 0, 5, 0, 4, 0, 7, 0, 6, 0, 0xEF, 0xBE, 8, 0};
    want.insert(want.end(), fashion.begin(), fashion.end());
    Bytes rest = {0, 0, 0, 0, 0, 0, 0x40, 0x40, 0, 0, 0x40, 0x40};  // map 0, x = y = 3.0
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(s.data, want);
    EXPECT_EQ(s.data.size(), 60u);
    EXPECT_EQ(s.to, HOME2);
    EXPECT_EQ(u->flags, USER_ONLINE);
    EXPECT_EQ(u->addr, HOME2);
    EXPECT_EQ(u->ip, 0x0100007Fu);
    EXPECT_EQ(u->lastTime, START + 0x2000);
    EXPECT_EQ(u->state, 0);
    EXPECT_EQ(u->chatStamp + u->itemStamp + u->hitTime, 0u);
    ASSERT_NE(u->frequency, nullptr);
    EXPECT_EQ(u->frequency->users[0], u);
}

// The token is the digest XOR fresh kernel randomness: never the digest
// itself, never one given out before.
TEST_F(NetLoop, EveryLoginGetsAFreshToken)
{
    user* u = online("alice");
    std::set<Bytes> masks;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(answer(login("alice", "secret")), TYPE_LOGINOK);
        Bytes mask(8);
        for (int k = 0; k < 8; ++k)
            mask[std::size_t(k)] = u8(u->sessionHash[k] ^ u->passHash[k]);
        masks.insert(mask);
    }
    EXPECT_EQ(masks.size(), 200u);
    EXPECT_EQ(masks.count(Bytes(8, 0)), 0u);
}

TEST_F(NetLoop, SessionCheckDropsSilentlyAndRefreshesOnlyWhenItPasses)
{
    user* u = online("alice");
    user* idle = online("bob");
    idle->flags &= u8(~USER_ONLINE);
    Packet wrongUid = request(u, TYPE_MOVE);
    wrongUid.uid = 0xFFFFFFFFu;
    Packet unknown = request(u, TYPE_MOVE);
    unknown.uid = 9;
    Packet noHash = request(u, TYPE_MOVE);
    noHash.fields.clear();
    Packet wrongHash = request(u, TYPE_MOVE);
    wrongHash.fields[0].second[7] ^= 1;
    const Packet dropped[] = {wrongUid, unknown, noHash, wrongHash, request(idle, TYPE_MOVE),
                              request(u, 3), request(u, 10), request(u, 14), request(u, 0), request(u, 0xFFFFFFFFu)};
    for (const Packet& p : dropped) {
        sys_tickAdvance(7);
        EXPECT_TRUE(handle(p).empty()) << "type " << p.type << " uid " << p.uid;
    }
    EXPECT_EQ(u->lastTime, START);
    EXPECT_EQ(idle->lastTime, START);
    // Each checked type refreshes lastTime, even when its handler then drops it.
    for (u32 type : {TYPE_DROP, TYPE_MOVE, TYPE_CHAT, TYPE_USERINFO, TYPE_CHATREQUEST, TYPE_ITEMREQUEST}) {
        sys_tickAdvance(1000);
        handle(request(u, type));
        EXPECT_EQ(u->lastTime, sys_tick()) << "type " << type;
    }
}

TEST_F(NetLoop, SecondLoginTakesOverTheStreamAndRetiresTheOldToken)
{
    user* u = online("alice", HOME);
    Packet old = request(u, TYPE_MOVE);
    ASSERT_EQ(answer(login("alice", "secret"), AWAY), TYPE_LOGINOK);
    sys_tickAdvance(500);
    EXPECT_TRUE(handle(old).empty());
    EXPECT_EQ(u->lastTime, START) << "the old token no longer passes";
    handle(request(u, TYPE_MOVE), AWAY);
    EXPECT_EQ(u->lastTime, START + 500);
    EXPECT_EQ(u->frequency->userCount, 1u);
    for (const Sent& s : pass())
        EXPECT_EQ(s.to, AWAY);
}

TEST_F(NetLoop, PassIsDueOnceAHundredMillisecondsHaveGoneBy)
{
    struct Case {
        u32 last, now;
        bool due;
    } cases[] = {
        {1000, 1099, false}, {1000, 1100, true},  {0xFFFFFFC0u, 0x23, false},
        {0xFFFFFFC0u, 0x24, true}, {1100, 1000, true},  // a clock that went back counts the same
        {1099, 1000, false},
    };
    for (const Case& c : cases) {
        net_loopStart(c.last);
        {
            EXPECT_EQ(net_tickIfDue(c.now), c.due) << c.last << " -> " << c.now;
        }
        EXPECT_EQ(tick.lastPass, c.due ? c.now : c.last);
        EXPECT_EQ(tick.passCount, c.due ? 1 : 0);
    }
}

TEST_F(NetLoop, PassPacketsAreByteExact)
{
    user* a = online("alice");
    user* b = online("bob", AWAY);
    user* c = online("carol");
    user_leave(b);  // slot 1 is free again
    a->x = 1.5f;
    a->y = -2.25f;
    a->state = 1;
    a->seq = 5;
    a->exp = -3;
    frequency* f = a->frequency;
    f->items[3].active = 1;
    f->items[3].id = 42;
    f->items[5].id = 43;  // inactive: not listed
    server_announce[0] = 'x';
    sys_tickSet(0x00000010u);
    std::vector<Sent> out = pass();
    ASSERT_EQ(out.size(), 6u);
    Bytes items = words({0, 0x10, a->uid, TYPE_LISTITEM, 0x00020000u});
    for (int i = 0; i < 20; ++i) {
        Bytes w = words({i == 3 ? 42u : 0xFFFFFFFFu});
        items.insert(items.end(), w.begin(), w.end());
    }
    Bytes chats = words({0, 0x10, a->uid, TYPE_LISTCHAT, 0x00080000u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
    Bytes personas = words({0, 0x10, a->uid, TYPE_LISTPERSONA, 0x02200000u, 0,  // map 0
                            a->uid, 0x3FC00000u, 0xC0100000u, 0x00010005u, 0xFFFFFFFDu,
                            ~0u, 0, 0, 0, 0,
                            c->uid, 0x40400000u, 0x40400000u, 0, 0});
    for (int i = 3; i < 8; ++i) {
        Bytes w = words({~0u, 0, 0, 0, 0});
        personas.insert(personas.end(), w.begin(), w.end());
    }
    EXPECT_EQ(out[0].data, items);
    EXPECT_EQ(out[1].data, chats);
    EXPECT_EQ(out[2].data, personas);
    EXPECT_EQ(items.size(), 100u);
    EXPECT_EQ(chats.size(), 44u);
    EXPECT_EQ(personas.size(), 184u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out[std::size_t(i)].to, HOME);
    EXPECT_EQ(typesTo(out, c), FULL_PASS) << "then carol, in list order";
    EXPECT_EQ(out[5].word(8), c->uid);
    EXPECT_EQ(server_announce[0], 0);
}

TEST_F(NetLoop, ChatListStartsOnePastTheNewestSlot)
{
    user* a = online("alice");
    frequency* f = a->frequency;
    struct Case {
        int messages;
        std::vector<u32> list;
    } cases[] = {
        {0, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
        {2, {~0u, ~0u, ~0u, 0, 1, ~0u}},
        {7, {2, 3, 4, 5, 6, 1}},
    };
    for (const Case& c : cases) {
        f->chatCid.fill(-1);
        f->chatIndex = 0;
        for (int i = 0; i < c.messages; ++i) {
            f->chatCid[f->chatIndex] = i;
            f->chatIndex = u8((f->chatIndex + 1) % 6);
        }
        std::vector<Sent> out = pass();
        ASSERT_EQ(out.size(), 3u);
        std::vector<u32> got;
        for (int i = 0; i < 6; ++i)
            got.push_back(out[1].word(20 + 4 * std::size_t(i)));
        EXPECT_EQ(got, c.list) << c.messages << " messages";
    }
}

TEST_F(NetLoop, EverySixteenthPassLeavesOutTheChatList)
{
    user* a = online("alice");
    for (int n = 1; n <= 48; ++n) {
        sys_tickAdvance(100);
        handle(request(a, TYPE_MOVE));  // stays online
        sent.clear();
        ASSERT_TRUE(net_tickIfDue(sys_tick()));
        std::vector<u32> types;
        for (const Sent& s : sent)
            types.push_back(s.type());
        if (n % 16 == 0)
            EXPECT_EQ(types, (std::vector<u32>{TYPE_LISTITEM, TYPE_LISTPERSONA})) << "pass " << n;
        else
            EXPECT_EQ(types, FULL_PASS) << "pass " << n;
    }
}

TEST_F(NetLoop, PassCounterWrapsWithoutOverflow)
{
    online("alice");
    tick.passCount = 0x7FFFFFFF;
    EXPECT_EQ(pass().size(), 2u) << "pass 0x80000000 is a multiple of 16";
    EXPECT_EQ(tick.passCount, i32(0x80000000u));
}

// The clock crosses 0xFFFFFFFF on the way: the idle limit still holds.
TEST_F(NetLoop, IdleUserLeavesAfterMoreThanTenSeconds)
{
    user* a = online("alice");
    user* b = online("bob");
    user* c = online("carol");
    sys_tickSet(START + 5000);
    handle(request(a, TYPE_MOVE));
    handle(request(c, TYPE_MOVE));
    b->lastTime = START;
    sys_tickSet(START + 10000);  // bob: exactly 10000 ms
    std::vector<Sent> out = pass();
    EXPECT_EQ(typesTo(out, b), FULL_PASS);
    EXPECT_TRUE(b->flags & USER_ONLINE);

    sys_tickSet(START + 10001);  // 0xFFFFF000 + 10001 wraps past zero
    out = pass();
    EXPECT_FALSE(b->flags & USER_ONLINE);
    EXPECT_EQ(b->frequency, nullptr);
    EXPECT_TRUE(typesTo(out, b).empty()) << "nothing for the user who times out";
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[2].word(24 + 20), b->uid) << "alice, before bob in the list, still sees it";
    EXPECT_EQ(out[5].word(24 + 20), ~0u) << "carol, after bob, sees a free slot";

    u32 last = b->lastTime;
    sys_tickAdvance(20000);
    pass();
    EXPECT_EQ(b->lastTime, last) << "an offline user is skipped";
    EXPECT_TRUE(handle(request(b, TYPE_MOVE)).empty()) << "the right token of a timed-out user";
}

// Whatever the order of logins and kicks, a pass serves the online users
// once each, in list order.
TEST_F(NetLoop, PassServesEachOnlineUserOnceInListOrder)
{
    ASSERT_EQ(answer(reg("alice", "secret")), TYPE_REGISTERED);
    ASSERT_EQ(answer(reg("bob", "secret")), TYPE_REGISTERED);
    ASSERT_EQ(answer(reg("carol", "secret")), TYPE_REGISTERED);
    for (const char* n : {"carol", "alice", "bob"})
        ASSERT_EQ(answer(login(n, "secret")), TYPE_LOGINOK);
    user* a = user_findByWord("alice");
    user* b = user_findByWord("bob");
    user* c = user_findByWord("carol");
    auto order = [](const std::vector<Sent>& out) {
        std::vector<u32> uids;
        for (const Sent& x : out)
            if (x.type() == TYPE_LISTITEM)
                uids.push_back(x.word(8));
        return uids;
    };
    sys_tickAdvance(100);
    EXPECT_EQ(order(pass()), (std::vector<u32>{a->uid, b->uid, c->uid}));

    user_leave(b);  // kicked, and back before the next pass
    ASSERT_EQ(answer(login("bob", "secret")), TYPE_LOGINOK);
    user_leave(a);  // kicked, back only after a pass
    sys_tickAdvance(100);
    EXPECT_EQ(order(pass()), (std::vector<u32>{b->uid, c->uid}));
    ASSERT_EQ(answer(login("alice", "secret")), TYPE_LOGINOK);
    sys_tickAdvance(100);
    EXPECT_EQ(order(pass()), (std::vector<u32>{a->uid, b->uid, c->uid}));
}

TEST_F(NetLoop, UserInNoFrequencyGetsNothingButTimesOut)
{
    ASSERT_EQ(answer(reg("bob", "secret", 2)), TYPE_REGISTERED);
    user* b = user_findByWord("bob");
    b->map = 7;  // not a map: placed nowhere
    ASSERT_EQ(answer(login("bob", "secret")), TYPE_LOGINOK);
    EXPECT_EQ(b->frequency, nullptr);
    EXPECT_TRUE(typesTo(pass(), b).empty());
    sys_tickAdvance(10001);
    pass();
    EXPECT_FALSE(b->flags & USER_ONLINE);
}

TEST_F(NetLoop, TenFailuresLockOutTheAccountFromThatAddressOnly)
{
    online("alice");
    online("bob");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) {
        sys_tickAdvance(5000);  // ten within 45 s, across the wrap
        EXPECT_EQ(answer(login("alice", "wrong")), TYPE_WRONGPASSWORD) << i;
    }
    EXPECT_EQ(answer(login("alice", "secret")), TYPE_WRONGPASSWORD) << "locked: refused unseen";
    EXPECT_EQ(answer(login("alice", "secret"), HOME2), TYPE_WRONGPASSWORD) << "the port plays no part";
    EXPECT_EQ(answer(login("alice", "wrong")), TYPE_WRONGPASSWORD);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing a client does reaches standard output";
    EXPECT_EQ(warned(), "Login:Warning - Too many failed logins for alice from 127.0.0.1, refused for 60 s\n");
    EXPECT_EQ(answer(login("alice", "secret"), AWAY), TYPE_LOGINOK) << "another address";
    EXPECT_EQ(answer(login("bob", "secret")), TYPE_LOGINOK) << "another account";
    sys_tickAdvance(59999);
    EXPECT_EQ(answer(login("alice", "secret")), TYPE_WRONGPASSWORD);
    sys_tickAdvance(1);
    EXPECT_EQ(answer(login("alice", "secret")), TYPE_LOGINOK) << "the lockout is over";
}

TEST_F(NetLoop, FailuresOnlyCountWithinAMinuteAndUntilASuccess)
{
    online("alice");
    struct Case {
        const char* what;
        std::vector<u32> gaps;  // ms before each wrong password
        bool successAfterFifth;
        bool locked;
    } cases[] = {
        {"ten in a minute", std::vector<u32>(10, 6000), false, true},
        {"ten spread over a minute", std::vector<u32>(10, 6667), false, false},
        {"a success in between", std::vector<u32>(10, 10), true, false},
    };
    for (const Case& c : cases) {
        net_loopStart(sys_tick());
        testing::internal::CaptureStdout();
        for (std::size_t i = 0; i < c.gaps.size(); ++i) {
            sys_tickAdvance(c.gaps[i]);
            EXPECT_EQ(answer(login("alice", "wrong")), TYPE_WRONGPASSWORD) << c.what;
            if (c.successAfterFifth && i == 4) {
                EXPECT_EQ(answer(login("alice", "secret")), TYPE_LOGINOK) << c.what;
            }
        }
        EXPECT_EQ(answer(login("alice", "secret")), c.locked ? TYPE_WRONGPASSWORD : TYPE_LOGINOK) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(warned().empty(), !c.locked) << c.what;
    }
}

// Seventeen logins aimed at one address: sixteen stream, the seventeenth is
// answered and held (the first pass, then one in ten) until a request from
// that address passes the check.
TEST_F(NetLoop, TooManyUnconfirmedSessionsTowardOneAddressAreHeld)
{
    constexpr int BOUND = 16;
    std::vector<user*> us;
    for (int i = 0; i < BOUND + 1; ++i)
        us.push_back(online("user" + std::to_string(i), AWAY));
    EXPECT_EQ(session_unconfirmed(0x0200007Fu), BOUND);
    user* last = us.back();
    std::vector<Sent> out = pass();
    EXPECT_EQ(out.size(), 3u * (BOUND + 1)) << "the held one gets the first pass";
    EXPECT_EQ(typesTo(out, last), FULL_PASS);
    for (int i = 1; i < SESSION_HELD_EVERY; ++i) {
        out = pass();
        EXPECT_EQ(out.size(), 3u * BOUND) << i;
    }
    EXPECT_EQ(typesTo(pass(), last), FULL_PASS) << "one pass in ten";

    handle(request(last, TYPE_MOVE), HOME);  // right token, other address
    EXPECT_TRUE(typesTo(pass(), last).empty()) << "only its own address confirms it";
    handle(request(last, TYPE_MOVE), sys_addrMake(0x0200007Fu, 6000));
    EXPECT_EQ(typesTo(pass(), last), FULL_PASS);
    EXPECT_EQ(typesTo(pass(), last), FULL_PASS);

    handle(request(us[0], TYPE_MOVE), AWAY);
    EXPECT_EQ(session_unconfirmed(0x0200007Fu), BOUND - 1);
    user* next = online("late", AWAY);
    EXPECT_EQ(typesTo(pass(), next), FULL_PASS) << "room again for one";
    EXPECT_EQ(session_unconfirmed(0x0200007Fu), BOUND);
    EXPECT_EQ(session_unconfirmed(0x0100007Fu), 0);

    for (user* u : us)
        user_leave(u);  // as the console's kick does
    pass();
    EXPECT_EQ(session_unconfirmed(0x0200007Fu), 1);
    EXPECT_EQ(session_netCost(0x0200007Fu), SESSION_HELD_EVERY);
}

// Silent logins aimed at one /24, at one address behind a NAT, and at many
// networks: what each gets on its first and on later passes, and what the
// bounds then hold.
TEST_F(NetLoop, UnconfirmedStreamsAreBoundedPerNetworkAndInAll)
{
    struct Case {
        const char* what;
        int logins;
        u32 (*address)(int i);      // IPv4 in memory order
        std::size_t firstPass;     // users sent packets on the first pass
        std::size_t laterPass;     // and on the next
        int netCost;               // of the /24 of the last login, in tenths
    } cases[] = {
        {"512 over the 32 addresses of one /24", 512, [](int i) { return 0x0005000Au | u32(i % 32 + 1) << 24; },
         32, 32, 320},
        {"100 behind one address", 100, [](int) { return 0x0600000Au; }, 100, 16, 160 + 84},
        {"4,100 over 129 networks", 4100, [](int i) { return 0x0A | u32(i / 32) << 8 | u32(i % 32) << 24; },
         4096, 4096, 0},
    };
    for (const Case& c : cases) {
        // The frequencies go with the users they hold.
        game_mapDestroy();
        ASSERT_TRUE(game_mapCreate(2));
        store_resetForTest();
        ASSERT_TRUE(game_mapCreate(2));  // frequencies of the case before go with its users
        net_loopStart(sys_tick());
        std::vector<user*> us;
        for (int i = 0; i < c.logins; ++i)
            us.push_back(online("usr" + std::to_string(i), sys_addrMake(c.address(i), 7000)));
        auto reached = [](const std::vector<Sent>& out) {
            std::set<u32> uids;
            for (const Sent& x : out)
                uids.insert(x.word(8));
            return uids.size();
        };
        EXPECT_EQ(reached(pass()), c.firstPass) << c.what;
        EXPECT_EQ(reached(pass()), c.laterPass) << c.what;
        EXPECT_EQ(session_netCost(c.address(c.logins - 1)), c.netCost) << c.what;
        EXPECT_LE(session_allCost(), SESSION_ALL_STREAMS * SESSION_HELD_EVERY) << c.what;
    }
    // A lone silent client elsewhere still gets its full stream once the
    // others are confirmed.
    user* first = user_find(0);
    handle(request(first, TYPE_MOVE), first->addr);
    user* lone = online("lone", sys_addrMake(0x0100A8C0u, 7000));
    EXPECT_EQ(typesTo(pass(), lone), FULL_PASS);
    EXPECT_EQ(typesTo(pass(), lone), FULL_PASS);
}

// Bytes sent toward one /24 per byte received from it (IPv4 and UDP headers
// included), over the idle time-out of silent logins: one alone, 512 spread
// over the 32 addresses of the /24, and 512 behind one of its addresses.
TEST_F(NetLoop, ReflectionTowardOneNetworkIsBounded)
{
    constexpr std::size_t HEADERS = 28;
    struct Case {
        const char* what;
        int logins;
        int addresses;
        double bound;
    } cases[] = {
        // README's figures, rounded half a unit of their last digit up.
        {"one login", 1, 1, 486.5},
        {"512 logins over 32 addresses", 512, 32, 31.45},
        {"100 logins toward one address", 100, 1, 120.5},
        {"512 logins toward one address", 512, 1, 31.6},  // the /24's 32 streams, as above
        {"1000 logins toward one address", 1000, 1, 16.75},
    };
    for (const Case& c : cases) {
        store_resetForTest();
        ASSERT_TRUE(game_mapCreate(2));  // frequencies of the case before go with its users
        net_loopStart(sys_tick());
        std::size_t in = 0, out = 0;
        for (int i = 0; i < c.logins; ++i) {
            sys_addr from = sys_addrMake(0x0005000Au | u32(i % c.addresses + 1) << 24, 7000);  // 10.0.5.x
            std::string name = "usr" + std::to_string(i);
            ASSERT_EQ(answer(reg(name, "secret"), HOME), TYPE_REGISTERED);
            Bytes d = login(name, "secret").bytes();
            in += d.size() + HEADERS;
            for (const Sent& s : handle(d, from))
                out += s.data.size() + HEADERS;
        }
        for (int t = 0; t < 101; ++t) {
            sys_tickAdvance(100);
            for (const Sent& s : pass())
                if ((sys_addrIp(s.to) & 0x00FFFFFFu) == 0x0005000Au)
                    out += s.data.size() + HEADERS;
        }
        EXPECT_EQ(user_onlineList().size(), 0u) << c.what << ": all timed out";
        double ratio = double(out) / double(in);
        std::printf("reflection, %s: %zu bytes sent for %zu received, %.1f per byte\n", c.what, out, in, ratio);
        EXPECT_LT(ratio, c.bound) << c.what;
    }
}

// A huge map total, almost all of it missing: a pass visits only the maps
// that have frequencies, and their items still advance.
TEST_F(NetLoop, PassVisitsOnlyMapsThatHaveFrequencies)
{
    server_mapTotal = 2000000;
    pass();
    EXPECT_EQ(tick.mapsVisited, 0u) << "no frequency anywhere";
    user* a = online("alice");
    a->map = 1;
    user_leave(a);
    ASSERT_EQ(answer(login("alice", "secret")), TYPE_LOGINOK);
    ASSERT_NE(a->frequency, nullptr);
    frequency* f = a->frequency;
    f->items[0] = item{1, sys_tick(), 5, 3.0f, 3.0f, 1, a->uid};
    f->itemCount = 1;
    sys_tickAdvance(4001);
    pass();
    EXPECT_EQ(tick.mapsVisited, 2u) << "map 0 (where alice first stood) and map 1";
    EXPECT_EQ(f->items[0].phase, 2) << "the item burst";
}

namespace {

// The loop's turns on the test clock for at least `ms` milliseconds, no
// datagram coming: each waits as long as net_passDueIn says and runs the
// pass then due; `afterPass` sees
// the clock, in ms since the turns began, after each pass.
template <class F>
void runTurns(u32 ms, u32& clock, F afterPass)
{
    const u32 end = clock + ms;
    while (clock < end) {
        const int wait = net_passDueIn(sys_tick());
        const u32 step = u32(std::max(wait, 1));  // nothing else wakes it
        sys_tickAdvance(step);
        clock += step;
        if (net_tickIfDue(sys_tick()))
            afterPass(clock);
    }
}

}  // namespace

// A lit item dropped 0.85 s before the last player is kicked bursts and is
// freed on time although passes then come at the idle pace: the next pass
// is due at the item's next phase change. The item lives across the wrap of
// the tick count. Without an item, the idle pace is a pass a second.
TEST_F(NetLoop, IdlePaceNeverStretchesAnItemsPhase)
{
    for (u32 dropAfter : {0u, 30u, 99u}) {  // where between two passes it comes
        SCOPED_TRACE(dropAfter);
        if (dropAfter != 0) {  // a fresh world for each case
            TearDown();
            SetUp();
        }
        user* u = online("alice");
        frequency* f = u->frequency;
        ASSERT_NE(f, nullptr);
        u32 clock = 0;
        runTurns(300 + dropAfter, clock, [](u32) {});
        const u32 dropped = clock;
        item_drop(u, u->map, 5, u->x, u->y, 1);
        ASSERT_EQ(f->itemCount, 1u);
        const item& it = f->items[0];
        ASSERT_TRUE(it.active);
        runTurns(850, clock, [](u32) {});
        user_leave(u);  // the console's kick
        u32 burst = 0, freed = 0;
        std::vector<u32> idle;  // passes once nothing is due
        runTurns(12000, clock, [&](u32 at) {
            if (!burst && it.phase == 2)
                burst = at - dropped;
            if (!freed && !it.active)
                freed = at - dropped;
            else if (freed)
                idle.push_back(at);
        });
        EXPECT_TRUE(tick.nobodyOnline);
        EXPECT_GT(burst, 4000u);
        EXPECT_LE(burst, 4100u);
        EXPECT_GT(freed, 8000u);
        EXPECT_LE(freed, 8200u) << "a lit item is freed just over 8 s after its drop";
        ASSERT_GE(idle.size(), 3u);
        for (std::size_t i = 1; i < idle.size(); ++i)
            EXPECT_EQ(idle[i] - idle[i - 1], IDLE_PERIOD) << "a pass a second once nothing is due";
    }
}
