// server.dat: each field the file holds in full is taken, the rest keep their
// defaults. `cs` knows which thread holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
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

TEST(ServerLock, KnowsWhichThreadHoldsIt)
{
    EXPECT_FALSE(cs.heldHere());
    {
        sys_lockGuard outer(cs);
        EXPECT_TRUE(cs.heldHere());
        bool other = true;
        std::thread([&] { other = cs.heldHere(); }).join();
        EXPECT_FALSE(other) << "another thread's hold read as its own";
        {
            sys_lockGuard inner(cs);
        }
        EXPECT_TRUE(cs.heldHere()) << "the inner release ended the outer hold";
    }
    EXPECT_FALSE(cs.heldHere());
}

TEST(ServerLockDeathTest, DebugBuildsEndAFunctionCalledOutOfTurn)
{
#ifdef NDEBUG
    GTEST_SKIP() << "release builds check nothing";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(cs_assertHeld("probe"), "probe called without cs");
    EXPECT_DEATH(
        {
            sys_lockGuard lock(cs);
            cs_assertNotHeld("probe");
        },
        "probe called holding cs");
#endif
}

}  // namespace
