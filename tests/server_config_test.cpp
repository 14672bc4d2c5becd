// server.dat: each field the file holds in full is taken, the rest keep their
// defaults. The world knows which thread owns it and runs other threads'
// jobs there.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/owner.h"
#include "accounts/user.h"
#include "support/temp.h"
#include "core/core_testing.h"

namespace {

using Bytes = std::vector<u8>;

TEST(ServerConfig, FieldsHeldInFullAreTakenAndTheRestKeepDefaults)
{
    const Bytes full = {0x75, 0x27, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    struct Case {
        const char* what;
        Bytes bytes;
        bool present;
        u16 port;
        u32 version, maps;
    } cases[] = {
        {"full", full, true, 10101, 2, 3},
        {"longer", {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x09, 0x09}, true, 0x1234,
         0xFFFFFFFF, 0x80000000},
        {"six bytes", {0x00, 0x00, 0x07, 0x00, 0x00, 0x00}, true, 0, 7, 1},
        {"ends inside the map total", {0x10, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00}, true, 16, 7, 1},
        {"ends inside the version", {0x10, 0x00, 0x07}, true, 16, 1, 1},
        {"port only", {0x10, 0x00}, true, 16, 1, 1},
        {"one byte", {0x10}, true, 10101, 1, 1},
        {"empty", {}, true, 10101, 1, 1},
        {"missing", {}, false, 10101, 1, 1},
    };
    const std::string dir = test_makeTempDir("tarnwick-config-");
    const std::string path = dir + "/server.dat";
    for (const Case& c : cases) {
        std::remove(path.c_str());
        if (c.present) {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            if (!c.bytes.empty())
                std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            std::fclose(f);
        }
        core_resetForTest();
        server_loadConfig(path.c_str());
        EXPECT_EQ(server_port, c.port) << c.what;
        EXPECT_EQ(server_version, c.version) << c.what;
        EXPECT_EQ(server_mapTotal, c.maps) << c.what;
    }
    std::remove(path.c_str());
    std::filesystem::remove(dir);
    core_resetForTest();
}

// The world has one owner at a time; a job posted from another thread runs
// on it and hands its result back.
TEST(WorldOwner, RunsOtherThreadsJobsOnTheOwner)
{
    world_resetForTest();
    EXPECT_TRUE(world_isOwner());
    EXPECT_FALSE(world_isLoop()) << "no loop runs";
    bool other = true;
    std::thread([&] { other = world_isOwner(); }).join();
    EXPECT_FALSE(other) << "another thread read as the owner";
    std::thread::id ranOn;
    std::atomic<bool> done{false};
    std::thread asker([&] {
        const int got = world_run([&] {
            ranOn = std::this_thread::get_id();
            return 42;
        });
        EXPECT_EQ(got, 42);
        done = true;
        world_nudge();
    });
    world_waitFor([&] { return done.load(); });
    asker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "the job ran on the owner";
    EXPECT_EQ(world_run([] { return 7; }), 7) << "on the owner, at once";
    world_release();
    EXPECT_FALSE(world_isOwner());
    world_claim();
    EXPECT_TRUE(world_isOwner());
}

// Every build, release and TSan included, ends a world function called off
// its owner, and a wait called on the running loop.
TEST(WorldOwnerDeathTest, EndsAFunctionCalledOffTheOwner)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    world_resetForTest();
    EXPECT_DEATH(std::thread([] { world_assertOwner("probe"); }).join(), "probe called off the world's owner");
    EXPECT_DEATH(std::thread([] { user_find(0); }).join(), "user_find called off the world's owner");
    EXPECT_DEATH(
        {
            world_setWake([] {});
            world_assertNotLoop("probe");
        },
        "probe called on the network loop");
    world_assertNotLoop("probe");  // no loop: the owner may wait
}

}  // namespace
