// SIGKILL at random moments while the console saves in a loop: server.db is
// always either the complete old file or the complete new one (which may
// also hold users an earlier round's journal brought back), and the next
// start loads it without a complaint.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;

constexpr int ROUNDS = 12;
constexpr int PRELOADED = 40000;  // about 3 MB, so a save takes a while

Bytes record(const std::string& name)
{
    Bytes r(81, 0);
    r[0] = 0x18;
    for (std::size_t i = 0; i < name.size() && i < 15; ++i)
        r[2 + i] = std::uint8_t(name[i]);
    r[65 + 2] = 0x40;  // x = 3.0f
    r[65 + 3] = 0x40;
    r[69 + 2] = 0x40;  // y = 3.0f
    r[69 + 3] = 0x40;
    return r;
}

TEST(HardeningCrashTest, KilledDuringSavesLeavesOldOrNewFile)
{
    std::string dir = e2e::makeTempDir();
    Bytes db;
    for (int i = 0; i < PRELOADED; ++i) {
        Bytes r = record("u" + std::to_string(i));
        db.insert(db.end(), r.begin(), r.end());
    }
    e2e::writeFile(dir + "/server.db", db);

    std::mt19937 rng(7u);
    int sawNew = 0;
    std::vector<std::string> pending;  // registered, not yet seen in the file
    long saveMicros = 0;  // one save, measured in the first round
    for (int round = 0; round < ROUNDS; ++round) {
        const Bytes old = e2e::readFile(dir + "/server.db");
        std::string name = "round" + std::to_string(round);
        {
            ServerOptions o;
            o.dir = dir;
            Server s(o);
            s.keepDir = true;
            s.start();
            ASSERT_EQ(s.output().find("corrupted"), std::string::npos) << "round " << round;
            Client c(s.port());
            ASSERT_EQ(c.registerUser(name, "pw" + name), 252u);
            if (round == 0) {
                // Sets how long to wait before the kill: up to three saves, so
                // that it lands before, during and after the first one.
                auto t0 = std::chrono::steady_clock::now();
                ASSERT_EQ(s.console("save", 30000), "");
                saveMicros = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - t0).count());
                continue;
            }
            std::string saves;
            for (int i = 0; i < 50; ++i)
                saves += "save\n";
            s.input(saves);
            usleep(useconds_t(long(rng()) % (3 * saveMicros + 1)));
            kill(s.pid(), SIGKILL);
            s.wait(5000);
            ASSERT_TRUE(e2e::portFreeWithin(s.port(), 30000)) << "the killed server's port stayed bound";
        }
        const Bytes now = e2e::readFile(dir + "/server.db");
        pending.push_back(name);
        if (now == old)
            continue;
        // Whole new records after the old file byte for byte: this round's
        // user last, before it users of earlier rounds that the journal
        // brought back at start-up. Each carries the registration's own
        // fields (digest, times, address).
        ASSERT_GT(now.size(), old.size()) << "round " << round;
        ASSERT_EQ((now.size() - old.size()) % 81, 0u) << "torn file in round " << round;
        ASSERT_TRUE(std::equal(old.begin(), old.end(), now.begin())) << "round " << round;
        std::size_t next = 0;
        for (std::size_t at = old.size(); at < now.size(); at += 81) {
            EXPECT_EQ(now[at], 0x18);
            const std::string got(reinterpret_cast<const char*>(&now[at + 2]));
            while (next < pending.size() && pending[next] != got)
                ++next;
            ASSERT_LT(next, pending.size()) << "unexpected record " << got << " in round " << round;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&now[now.size() - 81 + 2])), name);
        pending.clear();
        ++sawNew;
    }
    // The kill lands after the first save often enough for the new file to be
    // seen; a run in which it never did would prove nothing about it.
    EXPECT_GT(sawNew, 0);

    ServerOptions o;
    o.dir = dir;
    Server s(o);
    s.start();
    EXPECT_EQ(s.output().find("corrupted"), std::string::npos);
}

}  // namespace
