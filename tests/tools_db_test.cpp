// tarnwick-db on databases that the server wrote: the table, the checks that
// find damage, the JSON export, and that the tool never changes the file.
#ifdef TARNWICK_TOOLS
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/journal.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "support/e2e.h"
#include "support/tools.h"

namespace {

using e2e::Bytes;

struct Account {
    const char* name;
    u8 flags;
    u32 map;
    f32 x, y;
    i32 exp;
};

class DbToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tools::built("tarnwick-db"))
            GTEST_SKIP() << "tarnwick-db is not built";
        dir = e2e::makeTempDir();
        db = dir + "/server.db";
    }
    void TearDown() override
    {
        store_resetForTest();
        if (!dir.empty())
            e2e::removeTree(dir);
    }
    // Writes the accounts as the server saves them.
    void save(const std::vector<Account>& accounts)
    {
        store_resetForTest();
        for (const Account& a : accounts) {
            u32 uid;
            user* u = user_add(&uid);
            ASSERT_NE(u, nullptr);
            std::strncpy(reinterpret_cast<char*>(u->name), a.name, 15);
            u->flags = a.flags;
            u->map = a.map;
            u->x = a.x;
            u->y = a.y;
            u->exp = a.exp;
            u->ip = 0x0100007F;  // 127.0.0.1 as it stands in memory
            u->passHash[0] = 0xAB;
            u->fashion[1] = 7;
            user_indexName(u);
        }
        ASSERT_TRUE(user_saveTo(db.c_str()));
    }
    // Opens the journal beside server.db as the server does and journals
    // bob's exp of 99 and a new account, dave; the journal stays open.
    void journalBobAndDave(const std::string& journal)
    {
        store_resetForTest();
        user_loadFrom(db.c_str());
        ASSERT_TRUE(journal_open(journal.c_str(), db.c_str()));
        {
            user* bob = user_find(1);
            bob->exp = 99;
            journal_mark(bob);
            u32 uid;
            user* dave = user_add(&uid);
            std::strcpy(reinterpret_cast<char*>(dave->name), "dave");
            user_indexName(dave);
            journal_mark(dave);
        }
        journal_flush();
    }
    std::string dir, db;
};

tools::Result dbTool(const std::vector<std::string>& args) { return tools::run("tarnwick-db", args); }

const std::vector<Account> three = {
    {"alice", USER_ONLINE, 0, 3.0f, 3.0f, 12},
    {"bob", USER_BANNED | USER_FROZEN, 2, 10.5f, 4.25f, -3},
    {"carol", USER_FROZEN, 1, 0.0f, 7.0f, 0},
};

TEST_F(DbToolTest, ListShowsEveryAccountAsTheServerWillLoadIt)
{
    save(three);
    tools::Result r = dbTool({"list", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  uid  name             flags            map         x         y      exp\n"
                     "    0  alice            -                  0      3.00      3.00       12\n"
                     "    1  bob              banned,frozen      2     10.50      4.25       -3\n"
                     "    2  carol            frozen             1      0.00      7.00        0\n"
                     "3 accounts\n");
}

TEST_F(DbToolTest, CheckPassesASavedFileAndFindsDamage)
{
    save(three);
    tools::Result r = dbTool({"check", db});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "3 records, 0 findings\n");

    // A wrong marker in record 1, a last record cut short, and a name used twice.
    save({{"alice", 0, 0, 1, 1, 0}, {"bob", 0, 0, 1, 1, 0}, {"alice", 0, 0, 1, 1, 0}, {"dave", 0, 0, 1, 1, 0}});
    Bytes bytes = e2e::readFile(db);
    bytes[81] = 0x00;
    bytes.resize(3 * 81 + 20);
    e2e::writeFile(db, bytes);
    r = dbTool({"check", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "record 1 at offset 81: marker 0x00 instead of 0x18 (the server reports offset 00000052 "
              "and loads it anyway)\n"
              "record 2: name \"alice\" is already used by record 0, which the server finds instead\n"
              "record 3 at offset 243: only 20 of 81 bytes (the file is cut short; the missing fields "
              "load as 0)\n"
              "4 records, 3 findings\n");
}

TEST_F(DbToolTest, ExportWritesOneJsonObjectPerRecord)
{
    save(three);
    tools::Result r = dbTool({"export", db});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "{\"uid\":1,\"offset\":81,\"marker\":24,\"length\":81,\"flags\":6,\"banned\":true,"
              "\"frozen\":true,\"name\":\"bob\",\"nameBytes\":\"626f6200000000000000000000000000\","
              "\"passHash\":\"ab00000000000000\",\"ip\":\"127.0.0.1\",\"createTime\":0,\"lastTime\":0,"
              "\"regStamp\":0,\"fashion\":[0,7,0,0,0,0,0,0,0,0],\"map\":2,\"x\":10.5,\"y\":4.25,"
              "\"state\":0,\"exp\":-3,\"seq\":0}");
    EXPECT_NE(lines[0].find("\"flags\":0,"), std::string::npos);  // the online bit is cleared at load
}

TEST_F(DbToolTest, NamesWithUnprintableBytesStayReadable)
{
    save({{"a\"b\\c\x01\xE9", 0, 0, 1, 1, 0}});
    EXPECT_NE(dbTool({"list", db}).out.find("a\"b\\x5Cc\\x01\\xE9"), std::string::npos);
    EXPECT_NE(dbTool({"export", db}).out.find("\"name\":\"a\\\"b\\\\c\\u0001\\u00e9\""), std::string::npos);
}

TEST_F(DbToolTest, NeverWritesTheFile)
{
    save(three);
    Bytes before = e2e::readFile(db);
    for (const char* cmd : {"list", "check", "export"})
        dbTool({cmd, db});
    EXPECT_EQ(e2e::readFile(db), before);
}

TEST_F(DbToolTest, BadInputGetsOneLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{}, 2, "no command given"},
        {{"show", "x"}, 2, "unknown command 'show'"},
        {{"list"}, 2, "usage: tarnwick-db list FILE"},
        {{"list", "a", "b"}, 2, "usage: tarnwick-db list FILE"},
        {{"list", "/nonexistent/server.db"}, 1, "cannot read /nonexistent/server.db"},
    };
    for (const Case& c : cases) {
        tools::Result r = dbTool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(dbTool({"list", "--help"}).status, 0);

    // A file that is no server.db is refused as check would flag it; a few
    // damaged records are named and listed as the server loads them.
    const std::string text = db + ".md";
    const std::string words = "# Tarnwick\n\nTarnwick is the game server of a small online action game, for Linux "
                              "and Windows. Players register and log in over one UDP port.\n";
    e2e::writeFile(text, Bytes(words.begin(), words.end()));
    for (const char* cmd : {"list", "export"}) {
        tools::Result r = dbTool({cmd, text});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_EQ(r.err, "tarnwick-db: " + text + " does not look like a server.db: 2 of 2 records have no 0x18 "
                         "marker or are cut short (tarnwick-db check " + text + " names them)\n") << cmd;
    }
    save(three);
    Bytes damaged = e2e::readFile(db);
    damaged[81] = 0;
    e2e::writeFile(db, damaged);
    tools::Result r = dbTool({"list", db});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("3 accounts\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "tarnwick-db: warning: " + db + ": 1 of 3 records has no 0x18 marker or is cut short "
                     "(tarnwick-db check " + db + " names them; the server loads them as they stand)\n");
}

// The journal beside server.db: list and export show the accounts as the
// replay leaves them; check counts its entries and reports what keeps it
// from replaying cleanly.
TEST_F(DbToolTest, JournalIsReplayedByListAndExportAndCheckedByCheck)
{
    save(three);
    const std::string journal = dir + "/server.journal";
    journalBobAndDave(journal);
    journal_close();

    tools::Result r = dbTool({"check", db});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "journal " + journal + ": 1 entry (0 checkpoints), 1 to replay with 2 records, 4 accounts "
                     "after replay\n3 records, 0 findings\n");
    r = dbTool({"export", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"bob\""), std::string::npos);
    EXPECT_NE(r.out.find("\"exp\":99,\"seq\":0,\"journal\":true}\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"uid\":3,\"offset\":243,"), std::string::npos) << r.out;
    EXPECT_NE(dbTool({"list", db}).out.find("    3  dave "), std::string::npos);

    Bytes torn = e2e::readFile(journal);
    const std::size_t whole = torn.size();
    torn.pop_back();
    e2e::writeFile(journal, torn);
    r = dbTool({"check", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("a torn or corrupt entry at byte 32; the server keeps the 0 entries before it and cuts off " +
                         std::to_string(whole - 33) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dbTool({"list", db}).out.find("dave"), std::string::npos);

    save(three);  // the same accounts, but a file the journal does not continue
    Bytes other = e2e::readFile(db);
    other[30] ^= 1;
    e2e::writeFile(db, other);
    r = dbTool({"check", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("continues a server.db of 243 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the server moves it aside and applies none of it"), std::string::npos) << r.out;
}

// A journal that is no regular file, or cannot be read, is refused at once
// (a FIFO never blocks the tool) and reported as the server treats it.
TEST_F(DbToolTest, JournalThatCannotBeReadIsAFindingAndNeverBlocks)
{
    E2E_SKIP_ON_WINDOWS("no FIFOs");
    save(three);
    const std::string journal = dir + "/server.journal";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* found;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }, "could not be read: not a regular file"},
        {"a directory", [&] { std::filesystem::create_directory(journal); }, "could not be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(journal);
        c.make();
        const tools::Result r = dbTool({"check", db});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("journal " + journal + " " + c.found), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("the server leaves it as it is and refuses every save"), std::string::npos) << r.out;
        EXPECT_NE(dbTool({"backup", db, dir + "/copy.db"}).status, 0);
    }
    std::filesystem::remove_all(journal);
    std::filesystem::remove(db);
    ASSERT_EQ(mkfifo(db.c_str(), 0600), 0);
    const tools::Result r = dbTool({"list", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

// A backup is server.db with its journal applied, as the server would load
// it: whole records, the online bits clear, written atomically.
TEST_F(DbToolTest, BackupIsServerDbWithTheJournalApplied)
{
    save(three);
    const std::string journal = dir + "/server.journal";
    journalBobAndDave(journal);
    // What the server holds now, saved elsewhere: what the backup must be.
    // Built with the server's own writer, which is sound only because the
    // record's layout is pinned independently, offset by offset, in
    // AccountsDatabase.RecordLayoutOffsetByOffset (tests/accounts_database_test.cpp).
    const std::string expected = dir + "/expected.db";
    ASSERT_TRUE(user_saveTo(expected.c_str()));
    Bytes want = e2e::readFile(expected);
    want[1] &= u8(~USER_ONLINE);  // alice's online bit, which a load clears
    journal_close();

    const std::string out = dir + "/backup.db";
    tools::Result r = dbTool({"backup", db, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::readFile(out), want);
    r = dbTool({"backup", db, dir + "/nowhere/backup.db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// A damaged entry that registered dave, then one that registered erin after
// him: list, export, check and backup show erin under her own uid behind a
// banned placeholder, as the server's replay leaves them.
TEST_F(DbToolTest, UsersAfterALostRegistrationKeepTheirUids)
{
    save(three);
    const std::string journal = dir + "/server.journal";
    journalBobAndDave(journal);
    {
        u32 uid;
        user* erin = user_add(&uid);
        std::strcpy(reinterpret_cast<char*>(erin->name), "erin");
        user_indexName(erin);
        journal_mark(erin);
    }
    journal_flush();
    journal_close();
    Bytes file = e2e::readFile(journal);
    file[32 + 24 + 4 + 20] ^= 0x01;  // in the first entry's records
    e2e::writeFile(journal, file);

    tools::Result r = dbTool({"check", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("a record for user 4, beyond the 3 accounts; the server keeps 1 placeholder (banned, no "
                         "name) for the users lost before it"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", 5 accounts after replay"), std::string::npos) << r.out;
    r = dbTool({"list", db});
    EXPECT_NE(r.out.find("    3                   banned"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    4  erin "), std::string::npos) << r.out;
    const std::string out = dir + "/backup.db";
    ASSERT_EQ(dbTool({"backup", db, out}).status, 0);
    const Bytes backup = e2e::readFile(out);
    ASSERT_EQ(backup.size(), 5u * 81);
    EXPECT_EQ(backup[3 * 81 + 1], USER_BANNED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&backup[4 * 81 + 2])), "erin");
}

// A backup never replaces the store it is made of, whichever name reaches
// it, nor writes the backup of a store that is not there; both are refused
// before anything is written.
TEST_F(DbToolTest, BackupRefusesAnOutputThatIsItsInput)
{
    save(three);
    const std::string journal = dir + "/server.journal";
    journalBobAndDave(journal);
    journal_close();
    const bool links = !e2e::windowsBuild();  // the tool under wine sees no Linux links
    if (links) {
        std::filesystem::create_symlink("server.db", dir + "/link.db");
        std::filesystem::create_hard_link(db, dir + "/hard.db");
    }
    std::filesystem::create_directory(dir + "/empty");
    const Bytes dbBefore = e2e::readFile(db);
    const Bytes journalBefore = e2e::readFile(journal);
    struct Case {
        std::vector<std::string> args;
        std::string cwd;
        const char* message;
    };
    const Case cases[] = {
        {{"backup", "server.db"}, dir, "refused: server.db is server.db, the input of the backup"},
        {{"backup", db, db}, "", "the input of the backup"},
        {{"backup", db, dir + "/./server.db"}, "", "the input of the backup"},
        {{"backup", db, dir + "/link.db"}, "", "the input of the backup"},
        {{"backup", db, dir + "/hard.db"}, "", "the input of the backup"},
        {{"backup", db, journal}, "", "the input of the backup"},
        {{"backup", "link.db", "server.db"}, dir, "the input of the backup"},
        {{"backup", db}, dir + "/empty", "nothing to back up: neither server.db nor server.journal exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " in " + c.cwd);
        if (!links && (c.args.back().find("link") != std::string::npos || c.args.back().find("hard") != std::string::npos ||
                       c.args[1] == "link.db"))
            continue;
        const tools::Result r = tools::run("tarnwick-db", c.args, c.cwd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(e2e::readFile(db), dbBefore);
        EXPECT_EQ(e2e::readFile(journal), journalBefore);
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/empty/server.db"));
}

// The file a running server saved from its console.
TEST_F(DbToolTest, ReadsWhatTheServerSaved)
{
    e2e::Server s;
    s.start();
    e2e::Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    ASSERT_EQ(c.registerUser("bob", "secret", 2), 252u);
    s.console("ban bob");
    s.console("save");
    tools::Result r = dbTool({"list", s.dir() + "/server.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("    0  alice            -                  0      3.00      3.00        0\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    1  bob              banned             0      3.00      3.00        0\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(dbTool({"check", s.dir() + "/server.db"}).status, 0);
}

}  // namespace
#endif
