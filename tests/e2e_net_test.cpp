// The protocol from outside, against the real server on loopback: the replies
// of registration and login byte for byte, the world tick's packets, the
// session check, the login throttle and datagrams the server must not take.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Packet;
using e2e::Reply;
using e2e::Server;

// Little-endian words, as every multi-byte value travels.
Bytes words(std::initializer_list<std::uint32_t> ws)
{
    // Each word goes out low byte first, so 0x11223344 becomes 44 33 22 11, whatever the byte
    // order of the host.
    Bytes b;
    for (std::uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(std::uint8_t(w >> (8 * i)));
    return b;
}

// The left part is taken by value, so a shared prefix such as persona stays unchanged when it is
// joined to something else.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The caller picks the stamp because the server tells a repeat by it: alice again with her first
// stamp gets 252, with a new one 254.
Packet regPacket(const std::string& name, const std::string& pass, std::uint32_t stamp)
{
    Packet p;
    p.type = 1;
    p.tag = 0xC0FFEE01u;
    p.stamp = stamp;
    p.name(name).password(pass);
    return p;
}

// Tag and stamp are fixed, so a login reply must begin with these two words. Version 1 is the one
// the server accepts; 2 is refused with 251.
Packet loginPacket(const std::string& name, const std::string& pass, std::uint32_t version = 1)
{
    Packet p;
    p.type = 2;
    p.tag = 0x11223344u;
    p.stamp = 0x55667788u;
    p.version(version).name(name).password(pass);
    return p;
}

// The next reply that is not a tick packet (types 231 to 234).
std::optional<Reply> answer(Client& c, const Packet& p)
{
    // The limit of 1500 holds for each recv, not for the whole wait: every tick packet skipped
    // starts it anew. An empty result means that a recv ended with nothing.
    c.send(p);
    for (;;) {
        auto r = c.recv(1500);
        if (!r || r->type < 231 || r->type > 234)
            return r;
    }
}

// The tick packets that follow, grouped into passes by their stamp.
std::vector<std::vector<Reply>> passes(Client& c, std::size_t count)
{
    // Two groups more than asked for are collected, since both ends are cut off: for 17 passes the
    // loop ends when the 19th group opens, and groups 2 to 18 are returned.
    std::vector<std::vector<Reply>> out;
    while (out.size() < count + 2) {
        // A gap in the stream ends the collection early. The result is then empty, so the caller's
        // size check fails instead of a part being compared.
        auto r = c.recv(1000);
        if (!r)
            break;
        if (r->type < 231 || r->type > 234)
            continue;
        // A new stamp opens a new group, which relies on the packets of one pass arriving next to
        // each other. A group gets its first packet at once, so front() always has one to read.
        if (out.empty() || out.back().front().stamp != r->stamp)
            out.emplace_back();
        out.back().push_back(*r);
    }
    // The first may have begun before we listened, the last is still coming.
    if (out.size() < count + 2)
        return {};
    return std::vector<std::vector<Reply>>(out.begin() + 1, out.end() - 1);
    return out;
}

TEST(E2eNet, RegistrationLoginAndTickPacketsAreByteExact)
{
    Server s;
    s.start();
    Client c(s.port());
    Packet reg = regPacket("alice", "secret", 7);
    // The ten values all differ, so one that lands in the wrong place shows up in the login reply
    // below.
    reg.field(e2e::F_FASHION, e2e::fashionField({0x1234, 0xCD, 2, 3, 4, 5, 6, 7, 8, 0xBEEF}));
    auto r = answer(c, reg);
    ASSERT_TRUE(r);
    // Five little-endian words: the tag, the stamp 7, 0xFFFFFFFF, the code 252 and 0.
    EXPECT_EQ(r->raw, (Bytes{0x01, 0xEE, 0xFF, 0xC0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 252, 0, 0, 0, 0, 0, 0, 0}));

    r = answer(c, loginPacket("alice", "secret"));
    ASSERT_TRUE(r);
    // 60 is 20 bytes of header, 8 of token, 20 of fashion and 12 for map, x and y. The size must
    // hold before the token is cut out by position.
    ASSERT_EQ(r->raw.size(), 60u);
    // The token changes from login to login, so it is copied from the reply itself; every other
    // byte is compared with a fixed value.
    Bytes token(r->raw.begin() + 20, r->raw.begin() + 28);
    Bytes want = cat(words({0x11223344u, 0x55667788u, 0, 247, 0x0F000000u}), token);
    // The fashion values come back as 16-bit words with each pair swapped: 0x1234, 0xCD is sent
    // back as 0xCD, 0x1234, and 8, 0xBEEF as 0xBEEF, 8.
    want = cat(want, {0xCD, 0, 0x34, 0x12, 3, 0, 2, 0, 5, 0, 4, 0, 7, 0, 6, 0, 0xEF, 0xBE, 8, 0});
    want = cat(want, {0, 0, 0, 0, 0, 0, 0x40, 0x40, 0, 0, 0x40, 0x40});  // map 0, x = y = 3.0
    EXPECT_EQ(r->raw, want);

    // 0x40400000 is the bit pattern of the float 3.0. A slot takes five words, the uid first, so
    // slot 0 starts right after the map word.
    const Bytes persona = words({0, 0, 0x40400000u, 0x40400000u, 0, 0});  // map 0, then alice in slot 0
    Bytes freeSlots;
    // A free slot has all bits set in its uid word, because 0 is a real uid: alice's.
    for (int i = 1; i < 8; ++i)
        freeSlots = cat(freeSlots, words({~0u, 0, 0, 0, 0}));
    // Seventeen passes in a row are one more than the cycle of sixteen. They hold at least one
    // pass without a chat list, and two when the first and the last are both such passes.
    auto got = passes(c, 17);
    ASSERT_EQ(got.size(), 17u);
    int withoutChat = 0;
    for (std::size_t n = 0; n < got.size(); ++n) {
        const std::vector<Reply>& ps = got[n];
        std::uint32_t now = ps[0].stamp;
        // Only the lower bound is checked, so a pass that comes late on a busy machine does not
        // fail the test.
        if (n > 0) {
            EXPECT_GE(now - got[n - 1][0].stamp, 100u) << "a pass once 100 ms have gone by";
        }
        // The chat list, when sent, stands between the items and the personas. The personas are
        // therefore read with back(), and the size is asserted before ps[1] is touched.
        bool chat = ps.size() == 3;
        withoutChat += !chat;
        ASSERT_EQ(ps.size(), chat ? 3u : 2u) << "pass " << n;
        Bytes items = words({0, now, 0, 231, 0x00020000u});
        for (int i = 0; i < 20; ++i)
            items = cat(items, words({~0u}));
        EXPECT_EQ(ps[0].raw, items);
        if (chat) {
            EXPECT_EQ(ps[1].raw, words({0, now, 0, 233, 0x00080000u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}));
        }
        EXPECT_EQ(ps.back().raw, cat(cat(words({0, now, 0, 234, 0x02200000u}), persona), freeSlots));
    }
    EXPECT_GE(withoutChat, 1) << "every sixteenth pass has no chat list";
    EXPECT_LE(withoutChat, 2);
}

TEST(E2eNet, RefusalsAreTwentyBytesThatEchoTheRequest)
{
    Server s;
    s.start();
    Client c(s.port());
    ASSERT_TRUE(answer(c, regPacket("alice", "secret", 1)));
    ASSERT_TRUE(answer(c, regPacket("bob", "secret", 2)));
    // The ban has to follow bob's registration, as it needs an account to act on; the last case
    // then gives the right password and still gets 248.
    ASSERT_EQ(s.console("ban bob"), "");
    Packet empty;
    empty.type = 1;
    empty.tag = 5;
    empty.stamp = 6;
    // The 252 case is no refusal but has the same twenty-byte form. It follows "name taken", which
    // shows that a refused attempt with stamp 3 does not displace the remembered stamp 1.
    struct Case {
        const char* what;
        Packet p;
        std::uint32_t code;
    } cases[] = {
        {"header only", empty, 255},
        {"short name", regPacket("ab", "secret", 3), 255},
        {"short password", regPacket("abc", "pw", 3), 253},
        {"name taken", regPacket("alice", "secret", 3), 254},
        {"same request again", regPacket("alice", "secret", 1), 252},
        {"wrong version", loginPacket("alice", "secret", 2), 251},
        {"no such user", loginPacket("carol", "secret"), 250},
        {"wrong password", loginPacket("alice", "wrong"), 249},
        {"banned", loginPacket("bob", "secret"), 248},
    };
    // At most four of these logins fail, fewer than the ten that lock an address out, so each case
    // gets its own code.
    for (const Case& k : cases) {
        auto r = answer(c, k.p);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->raw, words({k.p.tag, k.p.stamp, 0xFFFFFFFFu, k.code, 0})) << k.what;
    }
}

// The user info request (11) answers only when the session check passes.
TEST(E2eNet, SessionCheckDropsSilentlyAndFollowsTheLatestLogin)
{
    Server s;
    s.start();
    Client first(s.port());
    // The second client has its own loopback address, so the test can tell which of the two the
    // tick stream goes to.
    Client second(s.port(), "127.0.0.2");
    ASSERT_EQ(first.registerUser("alice", "secret"), 252u);
    ASSERT_EQ(first.login("alice", "secret")->type, 247u);
    Bytes oldToken = first.token;
    // The request is built from the client's own uid and token, so after the second login
    // info(first) still carries the old token.
    auto info = [](const Client& c) {
        Packet p = c.request(11);
        p.uidField(c.uid);
        return p;
    };
    auto reply = answer(first, info(first));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 246u);
    EXPECT_EQ(reply->raw.size(), 60u);

    ASSERT_EQ(second.login("alice", "secret")->type, 247u);
    EXPECT_NE(second.token, oldToken);
    EXPECT_EQ(second.uid, first.uid);
    ASSERT_TRUE(second.recvType(234, 1000)) << "the stream follows the new login";
    auto persona = second.recvType(234, 1000);
    ASSERT_TRUE(persona);
    // Offset 44 is the 20-byte header, the map word and one slot of 20 bytes, so this reads the
    // uid word of slot 1. It must be free: the second login took over alice's slot.
    EXPECT_EQ(persona->u32At(24 + 20), ~0u) << "still one slot";

    // Three ways to fail the check: the old token, the request's first field removed, and a uid
    // that no account has.
    Packet noHash = info(first);
    noHash.fields.erase(noHash.fields.begin());
    Packet unknown = info(first);
    unknown.uid = 99;
    for (const Packet& p : {info(first), noHash, unknown})
        first.send(p);
    EXPECT_TRUE(first.silent(246, 500));
    // The same request from the valid session is answered, so the silence before it was not a
    // server that had stopped replying.
    reply = answer(second, info(second));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 246u);
    EXPECT_TRUE(first.silent(231, 300)) << "no more tick packets to the first address";
}

TEST(E2eNet, TenFailedLoginsLockOutThatAddress)
{
    Server s;
    s.start();
    Client c(s.port());
    Client other(s.port(), "127.0.0.2");
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(answer(c, loginPacket("alice", "wrong"))->type, 249u) << i;
    // The right password gets the code of a wrong one, so the reply does not reveal the lockout.
    EXPECT_EQ(answer(c, loginPacket("alice", "secret"))->type, 249u);
    EXPECT_EQ(answer(other, loginPacket("alice", "secret"))->type, 247u);
    // An operator's warning with the event lines' time stamp, on standard
    // error: nothing a remote client does reaches standard output.
    const std::string line = "Z Login:Warning - Too many failed logins for alice from 127.0.0.1, refused for 60 s\n";
    EXPECT_EQ(s.output(100).find("Login:"), std::string::npos) << s.output();
    std::string err;
    // The warning may reach standard error after the reply, so it is polled for up to 50 times 20
    // ms, about a second.
    for (int i = 0; i < 50 && err.find(line) == std::string::npos; ++i, usleep(20000))
        err = s.stderrText();
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // Equal first and last positions mean the line occurs once: the eleventh attempt, refused too,
    // adds no second one.
    EXPECT_EQ(err.find(line), err.rfind(line)) << "one line per lockout";
}

// A registration beyond the limit of its address gets no answer and creates
// no account, and the operator is told in one line (at most every 10 s);
// --register-limit sets the limit or turns it off, which start-up says.
TEST(E2eNet, RegistrationsBeyondTheLimitAreDroppedUnanswered)
{
    const std::string dropped = "Register:Warning - Registrations from 127.0.0.1 dropped, unanswered: more than ";
    const std::string option = " from one address (--register-limit N[:R] or off changes it)\n";
    struct Case {
        std::vector<std::string> args;
        int attempts, answered;
        std::string line;  // on standard error, once
    } cases[] = {
        {{}, 70, 64, dropped + "64 at once, then 1 a second," + option},
        {{"--register-limit", "3"}, 10, 3, dropped + "3 at once, then 1 a second," + option},
        {{"--register-limit=5:2"}, 10, 5, dropped + "5 at once, then 2 a second," + option},
        {{"--register-limit", "off"}, 300, 300,
         "tarnwick-server: the registration limit is off (--register-limit off): any address may register any "
         "number of accounts\n"},
    };
    for (const Case& c : cases) {
        // Each case gets a new server, so neither accounts nor used-up allowance carry over from
        // the case before.
        e2e::ServerOptions o;
        o.args = c.args;
        Server s(o);
        s.start();
        Client client(s.port());
        // All requests are sent without waiting for replies. The exact counts rely on a quick
        // burst: at 2 a second, half a second would already let a sixth registration through.
        for (int k = 0; k < c.attempts; ++k) {
            Packet p;
            p.type = 1;
            p.stamp = std::uint32_t(k + 1);
            p.name("user" + std::to_string(k)).password("secret").fashion({});
            client.send(p);
        }
        int answered = 0;
        while (client.recvType(252, 500))
            ++answered;
        EXPECT_EQ(answered, c.answered) << c.args.size();
        // The server's own count must equal the number of replies, which shows that the dropped
        // requests created no account.
        const std::string total = s.console("list all");
        EXPECT_NE(total.find("Total users: " + std::to_string(c.answered) + "\n"), std::string::npos) << total;
        const std::string err = s.stderrText();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(err.find(c.line), err.rfind(c.line)) << err;
        // With the limit off there is no such warning; both searches then return npos and the
        // check still holds.
        EXPECT_EQ(err.find("Register:Warning"), err.rfind("Register:Warning")) << err;
    }
}

TEST(E2eNet, DatagramsOutsideTheLimitsGetNoReply)
{
    Server s;
    s.start();
    Client c(s.port());
    Packet headerOnly;
    headerOnly.type = 1;
    // A register request with no fields, padded: handled, it would get 255.
    Bytes padded = headerOnly.bytes();
    // 19 is one byte short of the header, and 65507 is the largest payload of a UDP datagram over
    // IPv4. resize cuts the request for the small sizes and fills up with zeros for the large
    // ones.
    for (std::size_t size : {std::size_t(0), std::size_t(19), std::size_t(256), std::size_t(257),
                             std::size_t(1000), std::size_t(65507)}) {
        Bytes d = padded;
        d.resize(size, 0);
        c.send(d);
    }
    Bytes fields = regPacket("alice", "secret", 1).bytes();
    Bytes longer = fields;
    longer.resize(257, 0);  // the first 52 bytes are a complete request
    c.send(longer);
    // The plain header goes last as a marker: it does get a reply, so the test need not guess how
    // long to wait for the others.
    c.send(padded);
    auto r = c.recv(1500);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw, words({0, 0, 0xFFFFFFFFu, 255, 0})) << "the first reply is for the last datagram";
    // The padded copies share tag and stamp 0 with the marker, so their replies would look the
    // same. Only the absence of a second reply shows that they were dropped.
    EXPECT_FALSE(c.recv(300)) << "nothing else was answered";
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u) << "alice did not exist yet";
}

}  // namespace
