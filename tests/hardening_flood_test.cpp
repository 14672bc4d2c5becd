// The real server under a flood of garbage from 127.0.0.1: random bytes of
// every length (oversized ones too), well-formed headers with random fields,
// requests from real users with wrong tokens, registrations and logins with
// random names, and a burst of wrong passwords against one account. Players
// who keep moving throughout must stay served, a new player must still get
// in, and after a save and a restart every account is as it was left.
// TARNWICK_FLOOD_SCALE=n sends n times as many datagrams (default 1: 200000).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Packet;
using e2e::Server;
using e2e::ServerOptions;

constexpr int PLAYERS = 100;
constexpr int DATAGRAMS = 200000;

int scale()
{
    const char* s = std::getenv("TARNWICK_FLOOD_SCALE");
    int n = s ? std::atoi(s) : 1;
    return n > 0 ? n : 1;
}

float f32At(const Bytes& b, std::size_t off)
{
    float f;
    std::memcpy(&f, &b[off], 4);
    return f;
}

struct Player {
    std::unique_ptr<Client> client;
    std::string name;
    float x = 3.0f, y = 3.0f;
    std::uint32_t seq = 0;

    void move(float nx, float ny)
    {
        x = nx;
        y = ny;
        client->send(client->request(8).map(0).position(x, y).seq(++seq));
    }
    // A persona list shows this player where it last moved to. The lists
    // queued before are read through (a flood that a slow build takes long
    // over leaves hundreds); a served player gets one a pass, so 2 s
    // without any means it is no longer served. A move is one datagram,
    // which a full receive queue on a busy machine may drop: as a client
    // would, it is sent again each second while the lists do not show it.
    bool seenAtLastMove()
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        auto again = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < deadline) {
            if (Clock::now() >= again) {
                move(x, y);
                again = Clock::now() + std::chrono::seconds(1);
            }
            auto r = client->recvType(234, 2000);
            if (!r)
                return false;
            int at = r->offsetOf(e2e::F_LISTPERSONA);
            for (int i = 0; at >= 0 && i < 8; ++i) {
                std::size_t e = std::size_t(at) + 20u * std::size_t(i);
                if (r->u32At(e) == client->uid && f32At(r->raw, e + 4) == x && f32At(r->raw, e + 8) == y)
                    return true;
            }
        }
        return false;
    }
};

// One garbage datagram of the kind `kind` picks.
Bytes garbage(std::mt19937& rng, int kind, const std::vector<Player>& players)
{
    auto word = [&] { return std::uint32_t(rng()); };
    auto bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& c : b)
            c = std::uint8_t(rng());
        return b;
    };
    switch (kind % 6) {
    case 0:  // random bytes, up to twice the largest datagram the server takes
        return bytes(rng() % 513);
    case 1:  // far too large
        return bytes(1000 + rng() % 1000);
    case 2: {  // a header of a known type, random flags, random body
        static const std::uint32_t types[] = {1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 14, 231, 247, 255};
        Packet p;
        p.tag = word();
        p.stamp = word();
        p.uid = rng() % 4 ? rng() % 64 : 0xFFFFFFFFu;
        p.type = types[rng() % (sizeof types / sizeof types[0])];
        Bytes b = p.bytes();
        std::uint32_t flags = word();
        std::memcpy(&b[16], &flags, 4);
        Bytes body = bytes(rng() % 237);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
    case 3: {  // a real player's request with a wrong token
        const Player& pl = players[rng() % players.size()];
        static const std::uint32_t types[] = {4, 8, 9, 11, 12, 13};
        Packet p;
        p.type = types[rng() % 6];
        p.uid = pl.client->uid;
        p.hash(bytes(8)).map(rng() % 3).position(float(rng() % 32), float(rng() % 32)).seq(word());
        return p.bytes();
    }
    case 4: {  // registration with a random name
        Packet p;
        p.type = 1;
        p.stamp = word();
        p.name("f" + std::to_string(rng() % 100000)).password("pw" + std::to_string(rng() % 100));
        return p.bytes();
    }
    default: {  // login with a random name, most of them unknown
        Packet p;
        p.type = 2;
        p.version(rng() % 8 ? 1 : word()).name("f" + std::to_string(rng() % 100000)).password("pw1");
        return p.bytes();
    }
    }
}

// Returns once the server has read everything sent before: a refused login
// of a client of its own comes back only then. The flood goes on in bursts,
// so the players' moves never meet a receive queue that the flood keeps full
// (on a busy machine every move would be dropped and the players time out).
void waitForServer(Client& pacer, std::uint32_t stamp)
{
    Packet p;
    p.type = 2;
    p.stamp = stamp;
    p.version(0xFFFFu).name("pacer").password("x");
    for (int tries = 0; tries < 20; ++tries) {
        pacer.send(p);
        while (auto r = pacer.recv(250))
            if (r->stamp == stamp)
                return;
    }
}

TEST(HardeningFloodTest, GarbageNeitherStopsTheServerNorTouchesPlayers)
{
    E2E_SKIP_ON_WINDOWS("under wine every socket call goes through the wine server, too slow for this flood");
    std::string dir = e2e::makeTempDir();
    std::mt19937 rng(20240611u);
    std::vector<Player> players(PLAYERS);
    std::string listBefore;
    {
        ServerOptions o;
        o.dir = dir;
        o.args = {"--register-limit", "off"};  // a hundred players from one address
        Server s(o);
        s.keepDir = true;
        s.start();

        for (int i = 0; i < PLAYERS; ++i) {
            Player& pl = players[std::size_t(i)];
            pl.client = std::make_unique<Client>(s.port());
            pl.name = "player" + std::to_string(i);
            ASSERT_EQ(pl.client->registerUser(pl.name, "pass" + std::to_string(i), 100u + std::uint32_t(i)), 252u);
            auto r = pl.client->login(pl.name, "pass" + std::to_string(i));
            ASSERT_TRUE(r && r->type == 247u) << pl.name;
        }
        Client decoy(s.port());
        ASSERT_EQ(decoy.registerUser("decoy", "right"), 252u);

        Client flood(s.port());
        Client pacer(s.port());
        const int total = DATAGRAMS * scale();
        for (int n = 0; n < total; ++n) {
            flood.send(garbage(rng, int(rng()), players));
            if (n % 400 == 0) {  // the players keep moving, so none times out
                waitForServer(pacer, std::uint32_t(n));
                for (Player& pl : players)
                    pl.move(1.0f + float(rng() % 1400) / 100.0f, 1.0f + float(rng() % 1400) / 100.0f);
            }
        }
        // A guessing attack on one account, from the flood's address.
        Packet guess;
        guess.type = 2;
        guess.version(1).name("decoy").password("wrong");
        for (int n = 0; n < 30; ++n)
            flood.send(guess);
        waitForServer(pacer, std::uint32_t(total));

        ASSERT_TRUE(s.running()) << s.stderrText();
        // Every player moves at once, then each is looked at: a check waits
        // for a pass, and one player after another would leave the last
        // silent for a hundred passes, as long as the idle time-out.
        for (Player& pl : players)
            pl.move(pl.x + 0.25f, pl.y);
        for (Player& pl : players)
            EXPECT_TRUE(pl.seenAtLastMove()) << pl.name << " is no longer served";
        Client late(s.port());
        EXPECT_EQ(late.registerUser("latecomer", "pw9"), 252u);
        auto r = late.login("latecomer", "pw9");
        EXPECT_TRUE(r && r->type == 247u);
        // The guessed account is locked from the attacking address only while
        // the attack is fresh; the players on the same address are not.
        auto locked = decoy.login("decoy", "right");
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->type, 249u);
        auto again = players[0].client->login(players[0].name, "pass0");
        EXPECT_TRUE(again && again->type == 247u);

        listBefore = s.console("list all");
        EXPECT_NE(listBefore.find("latecomer"), std::string::npos);
        // End of console input first: the console thread then waits in a
        // join rather than a read, where every build takes the signal at once.
        s.closeInput();
        int status = s.stop(SIGTERM, 10000);
        ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.stderrText();
    }

    Bytes db = e2e::readFile(dir + "/server.db");
    ASSERT_EQ(db.size() % 81, 0u);
    for (int i = 0; i < PLAYERS; ++i) {
        const std::size_t rec = 81u * std::size_t(i);  // the players took the first uids
        ASSERT_LT(rec + 81, db.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&db[rec + 2])), players[std::size_t(i)].name);
        EXPECT_EQ(f32At(db, rec + 65), players[std::size_t(i)].x);
        EXPECT_EQ(f32At(db, rec + 69), players[std::size_t(i)].y);
    }

    ServerOptions o;
    o.dir = dir;
    Server s(o);
    s.start();
    EXPECT_EQ(s.console("list all"), listBefore);
    Client c(s.port());
    auto r = c.login(players[3].name, "pass3");
    ASSERT_TRUE(r && r->type == 247u);
    EXPECT_EQ(r->f32At(std::size_t(r->offsetOf(e2e::F_POSITION))), players[3].x);
}

}  // namespace
