// Console commands run in-process: what they store and the announcement copy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/digest.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "server/console.h"
#include "server/console_hint.h"
#include "world/frequency.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

// Feeds command lines to console_execute on the test's own thread and checks the user records, the
// announcement buffer, the name index, the database file and the printed text. Each test starts
// with an empty store and two maps, numbered 0 and 1, and adds its users by hand instead of
// registering them. The tests that save change into a temporary directory first, because the save
// command writes server.db relative to the working directory.
class ConsoleCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_resetForTest();
        core_resetForTest();
        server_mapTotal = 2;
        // Drops maps an earlier test may have left before this test's two are made.
        game_mapDestroy();
        ASSERT_TRUE(game_mapCreate(2));
    }
    void TearDown() override
    {
        store_resetForTest();
        game_mapDestroy();
        core_resetForTest();
    }

    // strncpy fills the rest of the 16 bytes with zeros, so a short name leaves no old bytes
    // behind it. The index call follows because commands find the user by name.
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
        // The stream sets text and size when it is closed, so both are read after fclose. The
        // buffer then belongs to the caller, who frees it.
        std::FILE* out = open_memstream(&text, &size);
        console_execute(line.c_str(), out);
        std::fclose(out);
        std::string s(text, size);
        std::free(text);
        return s;
    }
};

// The copy starts at a fixed offset: "announce " is nine characters, so the text normally begins
// at index 9. Two leading spaces move the final "e" of the command word to index 9, which gives "e
// hello". A line of eight characters ends before the offset and stores an empty text.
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
        // The filler makes leftover bytes visible: a zero found afterwards was written by the
        // command.
        std::memset(server_announce, 0x55, sizeof server_announce);
        EXPECT_EQ(run(c.line), "");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(server_announce)), c.stored) << c.line;
        EXPECT_EQ(server_announce[47], 0);
        // The whole tail of the 48-byte buffer must be zero, not just the terminator after the
        // text.
        for (std::size_t i = c.stored.size(); i < 48; ++i)
            ASSERT_EQ(server_announce[i], 0) << c.line << " byte " << i;
    }
}

TEST_F(ConsoleCommandTest, NumbersAreReadLikeSignedDecimals)
{
    user* u = add("alice");
    // The value is first clamped to the signed 32-bit range, then setSeq keeps its low 16 bits. So
    // 70000 stores 70000 as exp and 4464 as seq, and 2147483648 becomes 2147483647, whose low half
    // is 0xFFFF. Reading stops at the first character that is no digit, and without digits the
    // value is 0.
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
    // 65537 is 0x10001, so the narrower field keeps 1.
    run("setState alice 65537");
    EXPECT_EQ(u->state, 1);
}

TEST_F(ConsoleCommandTest, SetPassDigestsAZeroFilledField)
{
    user* u = add("alice");
    const u8 abc[8] = {0x5F, 0xF6, 0xBD, 0xDC, 0x04, 0x25, 0x46, 0x58};  // "abc" and 13 zero bytes
    run("setPass alice abc");
    EXPECT_EQ(std::memcmp(u->passHash, abc, 8), 0);
    // The password is one word; what follows it must not enter the digest.
    run("setPass alice abc more words");
    EXPECT_EQ(std::memcmp(u->passHash, abc, 8), 0);
    // The first 15 characters count, the 16th byte stays zero.
    u8 fifteen[8];
    run("setPass alice abcdefghijklmno");
    std::memcpy(fifteen, u->passHash, 8);
    EXPECT_NE(std::memcmp(fifteen, abc, 8), 0);
    // These 21 letters begin with the same fifteen as above, so the digests must match.
    run("setPass alice abcdefghijklmnopqrstu more words");
    EXPECT_EQ(std::memcmp(u->passHash, fifteen, 8), 0);
    // Fourteen letters must give another digest, which shows that the fifteenth still counts.
    run("setPass alice abcdefghijklmn");
    EXPECT_NE(std::memcmp(u->passHash, fifteen, 8), 0);
}

TEST_F(ConsoleCommandTest, SetNameKeepsTheNameIndexRight)
{
    user* a = add("alice");
    user* b = add("bob");
    // Both users are now called alice, and the lookup must return uid 0. The old name has to leave
    // the index as well, so "bob" finds nobody.
    run("setName bob alice");  // a duplicate: the older user still wins
    EXPECT_EQ(user_findByWord("alice"), a);
    EXPECT_EQ(user_findByWord("bob"), nullptr);
    // Once the older alice is renamed, the lookup must fall through to the younger one it had
    // hidden.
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
    // Kept because the next command clears the user's pointer, while the frequency left behind
    // still has to be checked for a user count of 0.
    frequency* f = u->frequency;
    // A number beyond the two maps is still stored in the record, but the user leaves the old
    // frequency and enters none. A negative number is stored as its unsigned 32-bit pattern.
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
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string db = dir + "/server.db";
    add("alice");
    // setName comes last because the lines before it look the user up as alice.
    for (const char* line : {"ban alice", "unban alice", "freeze alice", "setExp alice 3", "setName alice bob"}) {
        // Saving clears the dirty flag before each command, so a flag set afterwards comes from
        // that command alone.
        ASSERT_TRUE(user_saveTo(db.c_str()));
        ASSERT_FALSE(user_isDirty());
        run(line);
        EXPECT_TRUE(user_isDirty()) << line;
    }
    ASSERT_TRUE(user_saveTo(db.c_str()));
    run("list all");
    run("help");
    // By now the user is called bob and is offline, so the kick changes nothing and must not ask
    // for a save.
    run("kick bob");
    EXPECT_FALSE(user_isDirty());
    std::remove(db.c_str());
    rmdir(dir.c_str());
}

// The console's save copies its records in jobs on the world's owner and
// leaves none behind.
TEST_F(ConsoleCommandTest, SaveLeavesNoJobBehind)
{
    std::string dir = "/tmp/tarnwick-console-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The save writes to the working directory, so the test moves into its own before it runs the
    // command.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    add("alice");
    EXPECT_EQ(run("save"), "");
    EXPECT_FALSE(world_hasPosted()) << "every job of the save has run";
    FILE* f = std::fopen("server.db", "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), 81);
    std::fclose(f);
    std::remove("server.db");
    // Leaves the directory before it is removed, so later tests do not run in a deleted one.
    ASSERT_EQ(chdir("/"), 0);
    rmdir(dir.c_str());
}

// Every command word: with all its words it has its effect and draws no
// "unknown command" hint; with a word too few it changes nothing and its hint
// gives its usage, as the help text spells it.
TEST_F(ConsoleCommandTest, EveryCommandWordHasItsEffectAndItsUsage)
{
    std::string dir = "/tmp/tarnwick-console-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const std::string help =
        "  list <all/online/banned/map/*user*>\n  ban <user>\n  unban <user>\n  freeze <user>\n  unfreeze <user>\n"
        "  setSeq <user> <seq>\n  announce <message>\n  kick <user>\n  setPass <user> <pass>\n"
        "  setName <user> <name>\n  setMap <user> <map>\n  setExp <user> <exp>\n  setState <user> <state>\n"
        "  cls\n  save\n  help\n";
    struct Case {
        const char* line;
        const char* usage;  // from the help text; nullptr: a line of one word cannot be short
        // Puts the user in the state the command has to undo. Unban, for example, needs a banned
        // user, or its check would hold before the command ran.
        std::function<void(user*)> before;
        // Judges the record, the printed text or the file, and has to be false before the command
        // and true after it.
        std::function<bool(const user*, const std::string& out)> done;
    };
    auto none = [](user*) {};
    const u8 abc[8] = {0x5F, 0xF6, 0xBD, 0xDC, 0x04, 0x25, 0x46, 0x58};
    const Case cases[] = {
        {"list alice", "list <all/online/banned/map/*user*>", none,
         [](const user*, const std::string& out) { return out == "  On?: 0\n  Exp: 0\n  Map: 0\n  IP: 00000000\n"; }},
        {"ban alice", "ban <user>", none, [](const user* u, const std::string&) { return u->flags & USER_BANNED; }},
        {"unban alice", "unban <user>", [](user* u) { u->flags |= USER_BANNED; },
         [](const user* u, const std::string&) { return !(u->flags & USER_BANNED); }},
        {"freeze alice", "freeze <user>", none,
         [](const user* u, const std::string&) { return u->flags & USER_FROZEN; }},
        {"unfreeze alice", "unfreeze <user>", [](user* u) { u->flags |= USER_FROZEN; },
         [](const user* u, const std::string&) { return !(u->flags & USER_FROZEN); }},
        {"setSeq alice 7", "setSeq <user> <seq>", none,
         [](const user* u, const std::string&) { return u->seq == 7; }},
        {"announce hi", nullptr, none,
         [](const user*, const std::string&) { return std::strcmp(reinterpret_cast<const char*>(server_announce), "hi") == 0; }},
        {"kick alice", "kick <user>",
         [](user* u) {
             // Makes the user look logged in without a login packet: the flag and a place on map 0
             // are what the check for kick looks at.
             u->flags |= USER_ONLINE;
             map_addUser(0, u);
         },
         [](const user* u, const std::string&) { return !(u->flags & USER_ONLINE) && !u->frequency; }},
        {"setPass alice abc", "setPass <user> <pass>", none,
         [&abc](const user* u, const std::string&) { return std::memcmp(u->passHash, abc, 8) == 0; }},
        {"setName alice bob", "setName <user> <name>", none,
         [](const user* u, const std::string&) { return user_findByWord("bob") == u; }},
        {"setMap alice 1", "setMap <user> <map>", none,
         [](const user* u, const std::string&) { return u->map == 1 && u->frequency; }},
        {"setExp alice 5", "setExp <user> <exp>", none,
         [](const user* u, const std::string&) { return u->exp == 5; }},
        {"setState alice 3", "setState <user> <state>", none,
         [](const user* u, const std::string&) { return u->state == 3; }},
        {"cls", nullptr, none, [](const user*, const std::string& out) { return out == "\x1b[H\x1b[2J\x1b[3J"; }},
        {"save", nullptr, none,
         [](const user*, const std::string&) {
             struct stat st;
             return !user_isDirty() && stat("server.db", &st) == 0 && st.st_size == 81;
         }},
        {"help", nullptr, none, [&help](const user*, const std::string& out) { return out == help; }},
    };
    // Gives each run a new store and new maps, so no effect carries over from the row before.
    // Resetting the store ends the earlier user, so the pointer has to be taken again from the
    // return value.
    auto fresh = [&] {
        store_resetForTest();
        game_mapDestroy();
        EXPECT_TRUE(game_mapCreate(2));
        return add("alice");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = c.line;
        // A word too few: no effect, no output, the usage as the hint.
        if (c.usage) {
            user* u = fresh();
            c.before(u);
            // Cuts the last word: "setSeq alice 7" becomes "setSeq alice", and "kick alice"
            // becomes "kick".
            const std::string shorter = line.substr(0, line.rfind(' '));
            EXPECT_EQ(run(shorter), "");
            // Also proves the check itself, since one that held for an untouched user would fail
            // here.
            EXPECT_FALSE(c.done(u, "")) << shorter;
            EXPECT_EQ(console_hint(shorter.c_str()),
                      std::string("hint: ") + line.substr(0, line.find(' ')) + " needs more words: " + c.usage);
        }
        user* u = fresh();
        // Clears text left by an earlier announcement, so that "hi" must come from this run.
        std::memset(server_announce, 0, sizeof server_announce);
        c.before(u);
        // Save is judged by a cleared dirty flag, so the flag has to be set before it runs.
        user_markDirty();
        const std::string out = run(line);
        EXPECT_TRUE(c.done(u, out)) << "printed: " << out;
        EXPECT_EQ(console_hint(c.line).find("unknown command"), std::string::npos) << console_hint(c.line);
    }
    std::remove("server.db");
    ASSERT_EQ(chdir("/"), 0);
    rmdir(dir.c_str());
}

}  // namespace
