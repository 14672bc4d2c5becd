// The store's journal held to server.db's rules, and its one writer, in
// process: journals that cannot be read, damaged entries, set-aside files,
// temporary files and links, a full disk at start-up, growth while saves
// fail, and a writer stuck in a sync or on standard error that holds up
// no mark on the world's owner.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user.h"
#include "platform/file.h"
#include "core/config.h"
#include "core/owner.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/store_testing.h"
#include "support/e2e.h"
#include "accounts/accounts_testing.h"

namespace {

using e2e::Bytes;
using e2e::readFile;
using e2e::writeFile;
namespace fs = std::filesystem;

std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path().string());
    return out;
}

struct StoreJournal : ::testing::Test {
    std::string dir, db, path;
    void SetUp() override
    {
        dir = e2e::makeTempDir();
        db = dir + "/server.db";
        path = dir + "/server.journal";
        store_resetForTest();
    }
    void TearDown() override
    {
        journal_close();
        store_testHooks.failWrites = 0;
        store_testHooks.compactionFloor = u64(4) << 20;
        user_failAllocationsForTest(0);
        store_resetForTest();
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }

    user* addUser(const std::string& name)
    {
        u32 uid;
        user* u = user_add(&uid);
        std::memcpy(u->name, name.c_str(), std::min<std::size_t>(name.size(), 15));
        user_indexName(u);
        journal_mark(u);
        return u;
    }
    void setExp(u32 uid, i32 exp)
    {
        user* u = user_find(uid);
        u->exp = exp;
        journal_mark(u);
    }
    i32 expOf(u32 uid)
    {
        const user* u = user_find(uid);
        return u ? u->exp : -1;
    }
    // A fresh process: server.db loaded, the journal opened on top; what
    // it said on standard error.
    std::string restart(const std::function<void()>& beforeOpen = {})
    {
        journal_close();
        store_resetForTest();
        user_loadFrom(db.c_str());
        if (beforeOpen)
            beforeOpen();
        testing::internal::CaptureStderr();
        journal_open(path.c_str(), db.c_str());
        return testing::internal::GetCapturedStderr();
    }
    // server.db of `n` users, then a journal with two entries: user 1's
    // exp 77, then user 2's exp 88 and a new user 3.
    void twoEntries(int n = 3)
    {
        for (int i = 0; i < n; ++i)
            addUser("u" + std::to_string(i));
        ASSERT_TRUE(user_saveTo(db.c_str()));
        restart();
        setExp(1, 77);
        journal_flush();
        setExp(2, 88);
        addUser("newcomer");
        journal_flush();
        journal_close();
    }
};

// A journal the server cannot open or read, or cannot replay for want of
// memory, is left byte for byte as it is, said in one line, and every save is
// refused with the reason: nothing in it is ever replaced by a save without it.
TEST_F(StoreJournal, JournalThatCannotBeReadIsLeftAsItIsAndSavesAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(StoreJournal&)> make;  // turns the journal into the case
        std::function<void()> beforeOpen;         // in the restarted process, before the journal
        std::function<void()> afterOpen;
        const char* said;
    };
    const Case cases[] = {
        {"another user's file, mode 0600",
         [](StoreJournal& t) {
             fs::permissions(t.path, fs::perms::owner_read | fs::perms::owner_write);
             fs::permissions(t.db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
             fs::permissions(t.dir, fs::perms::all);
         },
         [] {
             setfsgid(65534);
             setfsuid(65534);
         },
         [] {
             setfsuid(0);
             setfsgid(0);
         }, "could not be read: Permission denied"},
        {"a FIFO",
         [](StoreJournal& t) {
             fs::remove(t.path);
             ASSERT_EQ(mkfifo(t.path.c_str(), 0600), 0);
         },
         {}, {}, "could not be read: not a regular file"},
        {"a directory",
         [](StoreJournal& t) {
             fs::remove(t.path);
             fs::create_directory(t.path);
         },
         {}, {}, "could not be read: "},
        {"no memory to replay it", [](StoreJournal&) {}, [] { user_failAllocationsForTest(1); }, {},
         "could not be replayed: out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        journal_close();
        store_resetForTest();
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directory(dir);
        twoEntries();
        c.make(*this);
        const fs::file_status before = fs::symlink_status(path);
        const Bytes contents = fs::is_regular_file(before) ? readFile(path) : Bytes{};
        const std::string said = restart(c.beforeOpen);
        if (c.afterOpen)
            c.afterOpen();
        user_failAllocationsForTest(0);
        EXPECT_NE(said.find("Journal:Error - " + path + " " + c.said), std::string::npos) << said;
        EXPECT_NE(said.find("it is left as it is, and saves are refused\n"), std::string::npos) << said;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(user_saveTo(db.c_str()));
        const std::string refusal = testing::internal::GetCapturedStdout();
        EXPECT_EQ(refusal.rfind("UserSave:Error - Could not save server.db: " + path + " could", 0), 0u) << refusal;
        EXPECT_EQ(fs::symlink_status(path).type(), before.type());
        if (fs::is_regular_file(before)) {
            EXPECT_EQ(readFile(path), contents);
        }
        EXPECT_TRUE(namesIn(dir, "server.journal.").empty()) << "nothing set aside";
    }
}

// One flipped bit in an entry: the file as it was is copied aside before it
// is rewritten, and the whole entries after the damaged one still apply.
// Journals set aside never overwrite one another.
TEST_F(StoreJournal, DamagedEntryIsCopiedAsideAndTheEntriesAfterItApply)
{
    twoEntries();
    Bytes file = readFile(path);
    file[32 + 24 + 4 + 20] ^= 0x01;  // in the first entry's record
    writeFile(path, file);
    const std::string said = restart();
    EXPECT_EQ(expOf(1), 0) << "the damaged entry is not applied";
    EXPECT_EQ(expOf(2), 88) << "the entry after it is";
    EXPECT_EQ(user_total, 4u);
    const std::vector<std::string> copies = namesIn(dir, "server.journal.corrupt-");
    ASSERT_EQ(copies.size(), 1u) << said;
    EXPECT_EQ(readFile(copies[0]), file);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", journal_crc32c(0, file.data(), file.size()));
    EXPECT_EQ(copies[0], path + ".corrupt-" + crc) << "named by its CRC-32C";
    EXPECT_NE(said.find("as it was is kept in " + copies[0] + "\n"), std::string::npos) << said;

    // The same damaged journal again (a start stopped before its rewrite):
    // the copy there is that file, and no other is made.
    journal_close();
    writeFile(path, file);
    const std::string again = restart();
    EXPECT_EQ(namesIn(dir, "server.journal.corrupt-"), copies) << again;
    EXPECT_EQ(readFile(copies[0]), file);
    EXPECT_NE(again.find("as it was is kept in " + copies[0] + " already; not copied again\n"), std::string::npos)
        << again;
    EXPECT_EQ(expOf(2), 88) << again;

    // Two journals that continue another server.db, set aside in turn:
    // both kept.
    journal_close();
    const Bytes keep = readFile(db);
    writeFile(db, Bytes(81, 0x18));
    restart();  // this journal continues `keep`: set aside
    writeFile(db, keep);
    setExp(0, 100);
    journal_flush();
    restart();  // the new one continues the other file: set aside too
    EXPECT_EQ(namesIn(dir, "server.journal.stale").size(), 2u);
}

// A damaged entry that held a registration: the users registered after it
// keep their uids (the lost one's place is held by a banned placeholder with
// no name), and so does every later start, the rewrite holding them all.
TEST_F(StoreJournal, UsersAfterALostRegistrationKeepTheirUids)
{
    for (int i = 0; i < 3; ++i)
        addUser("u" + std::to_string(i));
    ASSERT_TRUE(user_saveTo(db.c_str()));
    restart();
    addUser("lost");
    journal_flush();
    addUser("later");
    setExp(2, 88);
    journal_flush();
    Bytes file = readFile(path);
    file[32 + 24 + 4 + 20] ^= 0x01;  // in the first entry's record
    writeFile(path, file);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const std::string said = restart();
        ASSERT_EQ(user_total, 5u) << said;
        const user* held = user_find(3);
        EXPECT_EQ(held->flags, USER_BANNED);
        EXPECT_EQ(held->name[0], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(user_find(4)->name)), "later");
        EXPECT_EQ(expOf(2), 88);
        if (start == 0)
            EXPECT_NE(said.find("Journal:Warning - The journal names user 4 of 3: 1 user from uid 3, lost with "
                                "damaged bytes, is kept as a banned placeholder"),
                      std::string::npos)
                << said;
        else
            EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
    }
    ASSERT_TRUE(user_saveTo(db.c_str()));
    EXPECT_EQ(readFile(db).size(), 5u * 81);
}

// The rewrite's temporary file is made afresh, owner only, never through a
// link left in its place; a linked journal keeps its link.
TEST_F(StoreJournal, TemporaryFileIsNewAndPrivateAndALinkedJournalKeepsItsLink)
{
    twoEntries();
    const std::string victim = dir + "/victim";
    writeFile(victim, Bytes{'x'});
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    fs::create_symlink(victim, path + ".tmp");
    restart();
    ASSERT_TRUE(user_saveTo(db.c_str()));  // the journal rewritten after the save
    EXPECT_EQ(readFile(victim), Bytes{'x'});
    EXPECT_TRUE(sys_fileIsPrivate(path));
    EXPECT_FALSE(fs::is_symlink(path));

    // server.journal a link to a file elsewhere: rewritten there.
    journal_close();
    const std::string elsewhere = dir + "/elsewhere.journal";
    fs::rename(path, elsewhere);
    fs::create_symlink(elsewhere, path);
    restart();
    setExp(1, 5);
    ASSERT_TRUE(user_saveTo(db.c_str()));
    setExp(1, 6);
    journal_flush();
    EXPECT_TRUE(fs::is_symlink(path));
    restart();
    EXPECT_EQ(expOf(1), 6);
    EXPECT_TRUE(fs::is_symlink(path));
}

// With no room for a rewrite (here: its temporary file cannot be made), a
// valid journal is appended to as it is, so changes still reach the disk.
TEST_F(StoreJournal, ValidJournalIsAppendedToWhenNoRewriteIsPossible)
{
    twoEntries();
    fs::create_directory(path + ".tmp");
    EXPECT_EQ(restart().find("Error"), std::string::npos);
    setExp(1, 99);
    journal_flush();
    restart();
    EXPECT_EQ(expOf(1), 99);
    EXPECT_EQ(expOf(2), 88);
}

// While saves fail the journal is compacted in place: it never grows past
// about twice the records of the accounts changed (plus a slack), and loses
// nothing. A compaction that cannot rewrite (a read-only folder: here its
// temporary file's name is taken) stops the growth, the registry keeping the
// images until a rewrite works. After a full disk the slack is gone, and the
// first rewrite that works is followed by a save nobody asked for.
TEST_F(StoreJournal, JournalStaysBoundedWhileSavesFail)
{
    constexpr u64 NEED = 32 + 24 + 10 * 85 + 4, ENTRY = 10 * 85 + 28;
    struct Case {
        const char* what;
        u64 slack;                       // the compaction's floor
        std::function<void(int)> round;  // before each round's flush
        u64 bound;
        std::function<void()> after;     // before the restart
    };
    const std::string temp = path + ".tmp";
    Bytes savedAlone;
    const Case cases[] = {
        {"saves failing", 4096, [](int) {}, 2 * NEED + 4096 + ENTRY, {}},
        {"no rewrite possible",
         4096,
         [&](int round) {
             if (round == 1)
                 fs::create_directory(temp);
         },
         2 * NEED + 4096 + ENTRY, [&] { fs::remove(temp); }},
        {"after a full disk",
         u64(4) << 20,
         [&](int round) {
             store_testHooks.failWrites = round == 1 ? ENOSPC : 0;
             if (round == 5) {
                 user_waitForSaves();
                 savedAlone = readFile(db);
             }
         },
         2 * NEED + 2 * ENTRY, [&] {
             ASSERT_EQ(savedAlone.size(), 10u * 81) << "the writer saved on its own";
             EXPECT_GE(savedAlone[75], 1) << "with the changes of round 1";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        journal_close();
        store_resetForTest();
        fs::remove_all(dir);
        fs::create_directory(dir);
        for (int i = 0; i < 10; ++i)
            addUser("u" + std::to_string(i));
        ASSERT_TRUE(user_saveTo(db.c_str()));
        restart();
        store_testHooks.compactionFloor = c.slack;
        const std::string nowhere = dir + "/gone/server.db";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        u64 largest = 0;
        for (int round = 1; round <= 300; ++round) {
            for (u32 uid = 0; uid < 10; ++uid)
                setExp(uid, round);
            c.round(round);
            journal_flush();
            if (round % 50 == 0) {
                EXPECT_FALSE(user_saveTo(nowhere.c_str()));
            }
            if (round > 2)  // the rewrite after the full disk
                largest = std::max<u64>(largest, fs::file_size(path));
        }
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        store_testHooks.failWrites = 0;
        EXPECT_LE(largest, c.bound);
        if (c.after)
            c.after();
        restart();
        for (u32 uid = 0; uid < 10; ++uid)
            EXPECT_EQ(expOf(uid), 300);
    }
}

// The writer stuck in a sync (a slow disk) or on a standard error nobody
// reads, with the disk full: the world's owner marks on, and a save asked
// for meanwhile waits only for the writer, never the other way round.
TEST_F(StoreJournal, WriterStuckInASyncOrOnStandardErrorHoldsUpNoMarks)
{
    for (int i = 0; i < 4; ++i)
        addUser("u" + std::to_string(i));
    ASSERT_TRUE(user_saveTo(db.c_str()));
    restart();
    for (int stuck = 0; stuck < 2; ++stuck) {
        SCOPED_TRACE(stuck == 0 ? "in a sync" : "on standard error, the disk full");
        if (stuck == 0) {
            store_setHold(store_hold::syncs, true);
        } else {
            store_testHooks.failWrites = ENOSPC;
            store_setHold(store_hold::lines, true);
        }
        setExp(0, 1);
        std::atomic<bool> flushed{false};
        std::thread flusher([&] {
            journal_flush();
            flushed = true;
            world_nudge();
        });
        if (stuck == 0)
            store_waitAtHold(store_hold::syncs);
        else
            store_waitAtHold(store_hold::lines);
        std::atomic<bool> saved{false};
        std::thread saver([&] {
            user_saveTo(db.c_str());
            saved = true;
            world_nudge();
        });
        for (int i = 0; i < 1000; ++i)  // as the network thread does, on the world's owner
            setExp(u32(i % 4), i);
        testing::internal::CaptureStderr();
        store_setHold(store_hold::syncs, false);
        store_testHooks.failWrites = 0;
        store_setHold(store_hold::lines, false);
        // The loop runs the jobs of the flush (a rewrite copies records) and
        // of the save.
        world_waitFor([&] { return flushed.load() && saved.load(); });
        flusher.join();
        saver.join();
        journal_close();
        const std::string said = testing::internal::GetCapturedStderr();
        if (stuck == 1) {
            EXPECT_NE(said.find("Could not write " + path + ": No space left on device"), std::string::npos) << said;
        }
        restart();
        EXPECT_EQ(expOf(3), 999);
    }
}

}  // namespace
