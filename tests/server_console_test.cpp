// Console commands run in-process: what they store and the announcement copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "store/database.h"
#include "accounts/digest.h"
#include "accounts/user.h"
#include "core/config.h"
#include "server/console.h"
#include "world/frequency.h"
#include "world/map.h"

namespace {

class ConsoleCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        user_resetForTest();
        server_resetConfigForTest();
        server_mapTotal = 2;
        game_mapDestroyForTest();
        ASSERT_TRUE(game_mapCreate(2));
    }
    void TearDown() override
    {
        user_resetForTest();
        game_mapDestroyForTest();
        server_resetConfigForTest();
    }

    user* add(const char* name)
    {
        u32 uid;
        user* u = user_add(&uid);
        std::strncpy(reinterpret_cast<char*>(u->name), name, 16);
        user_indexName(u);
        return u;
    }

    std::string run(const std::string& line)
    {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        console_execute(line.c_str(), out);
        std::fclose(out);
        std::string s(text, size);
        std::free(text);
        return s;
    }
};

TEST_F(ConsoleCommandTest, AnnounceCopiesFromPositionNineOfTheLine)
{
    struct Case {
        std::string line;
        std::string stored;  // up to the first NUL
    } cases[] = {
        {"announce hello world", "hello world"},
        {"announce", ""},
        {"  announce hello", "e hello"},  // position 9 lies inside the command word
        {"announce " + std::string(60, 'x'), std::string(47, 'x')},
    };
    for (const Case& c : cases) {
        std::memset(server_announce, 0x55, sizeof server_announce);
        EXPECT_EQ(run(c.line), "");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(server_announce)), c.stored) << c.line;
        EXPECT_EQ(server_announce[47], 0);
        for (std::size_t i = c.stored.size(); i < 48; ++i)
            ASSERT_EQ(server_announce[i], 0) << c.line << " byte " << i;
    }
}

TEST_F(ConsoleCommandTest, NumbersAreReadLikeSignedDecimals)
{
    user* u = add("alice");
    struct Case {
        const char* value;
        i32 exp;
        u16 seq;
    } cases[] = {
        {"42", 42, 42},
        {"-5", -5, 0xFFFB},
        {"+7", 7, 7},
        {"\t\t9", 9, 9},
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"70000", 70000, 70000 & 0xFFFF},
        {"2147483648", 2147483647, 0xFFFF},
        {"-2147483649", -2147483647 - 1, 0},
        {"99999999999999999999999", 2147483647, 0xFFFF},
    };
    for (const Case& c : cases) {
        run(std::string("setExp alice ") + c.value);
        run(std::string("setSeq alice ") + c.value);
        EXPECT_EQ(u->exp, c.exp) << c.value;
        EXPECT_EQ(u->seq, c.seq) << c.value;
    }
    run("setState alice 65537");
    EXPECT_EQ(u->state, 1);
}

TEST_F(ConsoleCommandTest, SetPassDigestsAZeroFilledField)
{
    user* u = add("alice");
    run("setPass alice abcdefghijklmnopqrstu more words");
    u8 field[16] = {};
    std::memcpy(field, "abcdefghijklmno", 15);
    u8 expected[8];
    util_digest(expected, field);
    EXPECT_EQ(std::memcmp(u->passHash, expected, 8), 0);
    run("setPass alice abc");
    u8 shortField[16] = {'a', 'b', 'c'};
    util_digest(expected, shortField);
    EXPECT_EQ(std::memcmp(u->passHash, expected, 8), 0);
}

TEST_F(ConsoleCommandTest, SetNameKeepsTheNameIndexRight)
{
    user* a = add("alice");
    user* b = add("bob");
    run("setName bob alice");  // a duplicate: the older user still wins
    EXPECT_EQ(user_findByWord("alice"), a);
    EXPECT_EQ(user_findByWord("bob"), nullptr);
    run("setName alice carol");
    EXPECT_EQ(user_findByWord("alice"), b);
    EXPECT_EQ(user_findByWord("carol"), a);
}

TEST_F(ConsoleCommandTest, SetMapMovesBetweenFrequencies)
{
    user* u = add("alice");
    run("setMap alice 1");
    EXPECT_EQ(u->map, 1u);
    ASSERT_NE(u->frequency, nullptr);
    EXPECT_EQ(game_map[1].frequencyHead, u->frequency);
    frequency* f = u->frequency;
    run("setMap alice 99");
    EXPECT_EQ(u->map, 99u);
    EXPECT_EQ(u->frequency, nullptr);
    EXPECT_EQ(f->userCount, 0u);
    run("setMap alice -2");
    EXPECT_EQ(u->map, 0xFFFFFFFEu);
}

TEST_F(ConsoleCommandTest, EditsMarkTheDatabaseForSaving)
{
    std::string dir = "/tmp/tarnwick-console-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string db = dir + "/server.db";
    add("alice");
    for (const char* line : {"ban alice", "unban alice", "freeze alice", "setExp alice 3", "setName alice bob"}) {
        ASSERT_TRUE(user_saveTo(db.c_str()));
        ASSERT_FALSE(user_isDirty());
        run(line);
        EXPECT_TRUE(user_isDirty()) << line;
    }
    ASSERT_TRUE(user_saveTo(db.c_str()));
    run("list all");
    run("help");
    run("kick bob");
    EXPECT_FALSE(user_isDirty());
    std::remove(db.c_str());
    rmdir(dir.c_str());
}

// The console's save takes `cs` only a block of records at a time, never
// around the whole save, and leaves it free.
TEST_F(ConsoleCommandTest, SaveLeavesTheLockFree)
{
    std::string dir = "/tmp/tarnwick-console-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    add("alice");
    EXPECT_EQ(run("save"), "");
    EXPECT_TRUE(cs.try_lock());
    cs.unlock();
    FILE* f = std::fopen("server.db", "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), 81);
    std::fclose(f);
    std::remove("server.db");
    ASSERT_EQ(chdir("/"), 0);
    rmdir(dir.c_str());
}

}  // namespace
