// SIGKILL at random moments while the console saves in a loop: server.db is
// always either the complete old file or the complete new one, and the next
// start loads it without a complaint.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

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
        }
        const Bytes now = e2e::readFile(dir + "/server.db");
        Bytes expectNew = old;
        Bytes added = record(name);
        expectNew.insert(expectNew.end(), added.begin(), added.end());
        if (now == old)
            continue;
        ASSERT_EQ(now.size(), expectNew.size()) << "torn file in round " << round;
        // The new record carries the registration's own fields (digest, times,
        // address); everything before it is the old file byte for byte.
        ASSERT_TRUE(std::equal(old.begin(), old.end(), now.begin())) << "round " << round;
        EXPECT_EQ(now[old.size()], 0x18);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&now[old.size() + 2])), name);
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
