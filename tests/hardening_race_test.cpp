// The console thread against the network thread, in-process: one thread runs
// console commands (lists, setMap, kick, ban, freeze, setExp, announce, save)
// without pause while another logs users in, moves them through a warp,
// drops items, chats and runs the world tick as the network loop does, and
// runs the console's jobs between datagrams, as the world's owner. Built with
// ThreadSanitizer this shows any access that escapes the owner; in every build the registry and the
// frequencies must agree with each other afterwards, and the last save must
// load back as the registry stood.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "server/console.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

using Bytes = std::vector<u8>;

constexpr int PLAYERS = 12;
constexpr int ROUNDS = 400;
constexpr int COMMANDS = 1500;

// Tokens from the login replies; written and read by the network side only.
std::vector<Bytes> tokens(PLAYERS, Bytes(8, 0));

void capture(const u8* data, int len, const sys_addr&)
{
    if (len >= 28 && le32_read(data + 12) == TYPE_LOGINOK) {
        u32 uid = le32_read(data + 8);
        if (uid < u32(PLAYERS))
            tokens[uid].assign(data + 20, data + 28);
    }
}

struct Wire {
    Bytes b;
    Wire(u32 stamp, u32 uid, u32 type, u32 flags)
    {
        for (u32 v : {0u, stamp, uid, type, flags})
            w(v);
    }
    Wire& w(u32 v)
    {
        b.resize(b.size() + 4);
        le32_write(b.data() + b.size() - 4, v);
        return *this;
    }
    Wire& f(f32 v) { return w(f32_bits(v)); }
    Wire& text(const std::string& s, std::size_t size)
    {
        std::size_t at = b.size();
        b.resize(at + size);
        std::memcpy(&b[at], s.data(), std::min(s.size(), size));
        return *this;
    }
    Wire& raw(const Bytes& r)
    {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
};

std::string nameOf(int i) { return "player" + std::to_string(i); }

sys_addr addrOf(int i) { return sys_addrLoopback(u16(5000 + i)); }

// What the network thread does for one datagram, after the jobs the other
// threads posted.
void deliver(const Bytes& d, const sys_addr& from)
{
    world_runPosted();
    net_handleDatagram(d.data(), int(d.size()), from);
}

Bytes mapFile()
{
    Bytes m{16, 0, 16, 0};
    m.resize(4 + 256, 0);
    m.push_back(1);
    m.push_back(0);
    u8 rec[WARP_RECORD_SIZE];
    le32_write(rec, 1);
    le16_write(rec + 4, 10);
    le16_write(rec + 6, 10);
    le32_write(rec + 8, 1);
    lef32_write(rec + 12, 2.5f);
    lef32_write(rec + 16, 2.5f);
    m.insert(m.end(), rec, rec + WARP_RECORD_SIZE);
    return m;
}

// The registry and the frequencies agree: list order and count, both
// lookups, every slot pointing back at its frequency, every user in a
// frequency held there once and on that frequency's map.
void expectConsistent()
{
    u32 count = 0;
    for (user* u = user_root; u; u = u->next, ++count) {
        ASSERT_EQ(u->uid, count);
        ASSERT_EQ(user_find(u->uid), u);
        ASSERT_EQ(user_findByName(u->name), u) << "names are unique here";
        if (u->next == nullptr) {
            ASSERT_EQ(user_tail, u);
        }
        if (frequency* f = u->frequency) {
            ASSERT_EQ(std::count(f->users.begin(), f->users.end(), u), 1) << u->name;
            bool onItsMap = false;
            if (symMap* m = game_mapAt(u->map))
                for (frequency* g = m->frequencyHead; g; g = g->next)
                    onItsMap |= g == f;
            ASSERT_TRUE(onItsMap) << u->name;
        }
    }
    ASSERT_EQ(count, user_total);
    for (u32 m = 0; m < server_mapTotal; ++m)
        for (frequency* f = game_mapAt(m)->frequencyHead; f; f = f->next) {
            u32 held = 0;
            for (user* s : f->users)
                if (s) {
                    ++held;
                    ASSERT_EQ(s->frequency, f);
                }
            ASSERT_EQ(held, f->userCount);
        }
}

struct HardeningRace : ::testing::Test {
    std::string oldDir, dir;
    void SetUp() override
    {
        oldDir = std::filesystem::current_path().string();
        char tmpl[] = "/tmp/tarnwick-race-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);  // the console's save writes here
        core_resetForTest();
        server_mapTotal = 2;
        ASSERT_TRUE(game_mapCreate(2));
        static const Bytes map0 = mapFile();
        symMap_loadBytes(&game_map[0], map0.data(), map0.size());
        store_resetForTest();
        item_total = 0;
        chat_total = 0;
        sys_tickUseTestClock(0xFFFFFF00u);  // the tick count wraps during the run
        net_loopStart(sys_tick());
        net_setSendHook(capture);
    }
    void TearDown() override
    {
        net_setSendHook(nullptr);
        sys_tickUseRealClock();
        store_resetForTest();
        game_mapDestroy();
        core_resetForTest();
        std::filesystem::current_path(oldDir);
        std::filesystem::remove_all(dir);
    }
};

TEST_F(HardeningRace, ConsoleCommandsWhilePlayersPlay)
{
    for (int i = 0; i < PLAYERS; ++i)
        deliver(Wire(1, NET_NO_USER, TYPE_REGISTER, FIELD_NAME | FIELD_PASSWORD)
                    .text(nameOf(i), 16).text("pw" + nameOf(i), 16).b,
                addrOf(i));
    ASSERT_EQ(user_total, u32(PLAYERS));

    std::atomic<bool> networkDone{false}, commandsDone{false}, claimed{false};
    std::thread network([&] {
        world_claim();
        claimed = true;
        u32 stamp = 10;
        for (int round = 0; round < ROUNDS; ++round) {
            for (int i = 0; i < PLAYERS; ++i) {
                const u32 uid = u32(i);
                if (round % 10 == i % 10)  // log in again now and then (kicks and bans undo it)
                    deliver(Wire(++stamp, NET_NO_USER, TYPE_LOGIN, FIELD_VERSION | FIELD_NAME | FIELD_PASSWORD)
                                .w(1).text(nameOf(i), 16).text("pw" + nameOf(i), 16).b,
                            addrOf(i));
                const Bytes& token = tokens[uid];
                const f32 x = (round + i) % 4 == 0 ? 10.5f : 3.0f + f32((round + i) % 7);
                deliver(Wire(++stamp, uid, TYPE_MOVE, FIELD_HASH | FIELD_MAP | FIELD_POSITION | FIELD_SEQ)
                            .raw(token).w(0).f(x).f(10.5f).w(u32(round)).b,
                        addrOf(i));
                deliver(Wire(++stamp, uid, TYPE_DROP, FIELD_HASH | FIELD_MAP | FIELD_POSITION)
                            .raw(token).w(0).f(x).f(4.0f).b,
                        addrOf(i));
                deliver(Wire(++stamp, uid, TYPE_CHAT, FIELD_HASH | FIELD_MAP | FIELD_TEXT)
                            .raw(token).w(0).text("hello " + nameOf(i), 48).b,
                        addrOf(i));
                deliver(Wire(++stamp, uid, TYPE_USERINFO, FIELD_HASH | FIELD_UID)
                            .raw(token).w(u32((i + 1) % PLAYERS)).b,
                        addrOf(i));
            }
            sys_tickAdvance(150);
            net_tickIfDue(sys_tick());
        }
        networkDone = true;
        world_waitFor([&] { return commandsDone.load(); });  // the last commands' jobs
    });
    while (!claimed.load())
        std::this_thread::yield();

    std::FILE* out = std::fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    // Commands go on for as long as the network side runs, at least COMMANDS.
    for (int n = 0; n < COMMANDS || !networkDone; ++n) {
        const std::string who = nameOf(n % PLAYERS);
        const std::string commands[] = {
            "list all", "list online", "list map", "setMap " + who + " " + std::to_string(n % 3),
            "kick " + who, "ban " + who, "unban " + who, "freeze " + who, "unfreeze " + who,
            "setExp " + who + " " + std::to_string(n), "announce round " + std::to_string(n), "list " + who,
        };
        console_execute(commands[std::size_t(n) % (sizeof commands / sizeof commands[0])].c_str(), out);
        if (n % 100 == 0)
            console_execute("save", out);
    }
    std::fclose(out);
    commandsDone = true;
    world_nudge();
    network.join();
    world_claim();

    expectConsistent();
    // The final save holds every record as memory has it, byte for byte, and
    // a load gives each back (offline).
    ASSERT_TRUE(user_save());
    std::vector<u8> before;
    for (user* u = user_root; u; u = u->next) {
        u8 rec[81];
        user_encodeRecord(u, rec);
        before.insert(before.end(), rec, rec + 81);
    }
    std::FILE* f = std::fopen("server.db", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<u8> saved(before.size() + 1);
    saved.resize(std::fread(saved.data(), 1, saved.size(), f));
    std::fclose(f);
    EXPECT_EQ(saved, before);
    store_resetForTest();
    user_load();
    ASSERT_EQ(user_total, u32(PLAYERS));
    std::vector<u8> after;
    for (user* u = user_root; u; u = u->next) {
        u8 rec[81];
        user_encodeRecord(u, rec);
        after.insert(after.end(), rec, rec + 81);
    }
    for (std::size_t i = 1; i < before.size(); i += 81)
        before[i] &= u8(~USER_ONLINE);
    EXPECT_EQ(after, before);
}

}  // namespace
