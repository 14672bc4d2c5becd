// The journal beside server.db, in process: replay on top of the file, a torn
// or corrupted last entry, the generations that tie it to one server.db
// across a save, and a journal that belongs to another server.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/journal.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace {

using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored image of the whole registry, online bits left out.
Bytes registryImage()
{
    Bytes out;
    for (const user* u = user_root; u; u = u->next) {
        u8 r[81];
        user_encodeRecord(u, r);
        r[1] &= u8(~USER_ONLINE);
        out.insert(out.end(), r, r + 81);
    }
    return out;
}

struct StoreReplay : ::testing::Test {
    std::string dir, db, path;
    void SetUp() override
    {
        std::random_device random;
        for (int tries = 0; dir.empty() && tries < 100; ++tries) {
            fs::path t = fs::temp_directory_path() / ("tarnwick-journal-" + std::to_string(random()));
            if (fs::create_directory(t))
                dir = t.string();
        }
        ASSERT_FALSE(dir.empty());
        db = dir + "/server.db";
        path = dir + "/server.journal";
        store_resetForTest();
    }
    void TearDown() override
    {
        store_testHooks.ownSavesHeld = false;
        journal_close();
        store_resetForTest();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    user* addUser(const std::string& name)
    {
        u32 uid;
        user* u = user_add(&uid);
        std::memcpy(u->name, name.c_str(), std::min<std::size_t>(name.size(), 15));
        u->x = u->y = 3.0f;
        user_indexName(u);
        journal_mark(u);
        return u;
    }
    // On the world's owner: also from the writer's checkpoint hook.
    void setExp(u32 uid, i32 exp)
    {
        world_run([&] {
            user* u = user_find(uid);
            u->exp = exp;
            journal_mark(u);
        });
    }
    // A fresh process: server.db loaded, then the journal opened on top.
    // Returns what it printed to standard error.
    std::string restart()
    {
        journal_close();
        store_resetForTest();
        user_loadFrom(db.c_str());
        testing::internal::CaptureStderr();
        journal_open(path.c_str(), db.c_str());
        return testing::internal::GetCapturedStderr();
    }
    // server.db of `n` users "u0".. saved without a journal.
    void writeDb(int n)
    {
        store_resetForTest();
        for (int i = 0; i < n; ++i)
            addUser("u" + std::to_string(i));
        ASSERT_TRUE(user_saveTo(db.c_str()));
    }
};

TEST_F(StoreReplay, ChangesReplayOnTopOfServerDbAndSurviveASecondRestart)
{
    writeDb(3);
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(readFile(path).size(), 32u) << "a fresh journal is a header alone";
    setExp(1, 77);
    addUser("newcomer");
    journal_flush();
    setExp(1, 78);  // the newer record wins
    {
        user_setName(user_find(0), reinterpret_cast<const u8*>("renamed\0\0\0\0\0\0\0\0\0"));
        journal_mark(user_find(0));
    }
    journal_flush();
    const Bytes expected = registryImage();

    // Three accounts changed: the latest image of each is applied.
    EXPECT_EQ(restart(), "tarnwick-server: journal: 2 entries (3 records) replayed on top of " + db + "\n");
    EXPECT_EQ(registryImage(), expected);
    EXPECT_EQ(user_findByName(reinterpret_cast<const u8*>("renamed")), user_find(0)) << "the name index follows";
    EXPECT_EQ(user_findByName(reinterpret_cast<const u8*>("u0")), nullptr);
    // The replayed journal is appended to as it is, not rewritten first; a
    // second restart (another crash) gives the same registry.
    const Bytes replayed = readFile(path);
    EXPECT_EQ(restart(), "tarnwick-server: journal: 2 entries (3 records) replayed on top of " + db + "\n");
    EXPECT_EQ(readFile(path), replayed);
    EXPECT_EQ(registryImage(), expected);
}

// More changes inside one flush than a chunk of the writer's queue holds
// (768 images), and more than two chunks: every one is appended, and a kill
// right after the flush (the file as it is then) loses none of them.
TEST_F(StoreReplay, ChangesPastOneQueueChunkInOneFlushAllSurviveAKill)
{
    writeDb(1);
    EXPECT_EQ(restart(), "");
    // The writer takes the queue and is held before it syncs: every change
    // after that waits for the one next flush.
    store_setHold(store_hold::syncs, true);
    setExp(0, 1);
    store_waitAtHold(store_hold::syncs);
    constexpr int CHANGES = 2000;
    for (int i = 0; i < CHANGES; ++i)
        addUser("k" + std::to_string(i));
    store_setHold(store_hold::syncs, false);
    journal_flush();
    const Bytes expected = registryImage();
    const Bytes killed = readFile(path);  // what a SIGKILL now leaves
    journal_close();
    writeFile(path, killed);
    EXPECT_EQ(restart(), "tarnwick-server: journal: 2 entries (" + std::to_string(CHANGES + 1) +
                             " records) replayed on top of " + db + "\n");
    EXPECT_EQ(registryImage(), expected);
}

// Every length from the start of the last entry to one byte short of its
// end, and every byte of it flipped: the earlier entry is applied, the last
// one not, and one line says what was kept.
TEST_F(StoreReplay, TornOrCorruptLastEntryKeepsTheEarlierEntries)
{
    writeDb(2);
    restart();
    setExp(0, 10);
    journal_flush();
    const std::size_t lastStart = readFile(path).size();
    const Bytes afterFirst = registryImage();
    setExp(1, 20);
    addUser("late");
    journal_flush();
    journal_close();
    const Bytes whole = readFile(path);
    ASSERT_GT(whole.size(), lastStart + 2 * 85);

    struct variant {
        Bytes file;
        std::string what;
    };
    std::vector<variant> variants;
    for (std::size_t len = lastStart; len < whole.size(); ++len)
        variants.push_back({Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(len)), "cut at " + std::to_string(len)});
    for (std::size_t at = lastStart; at < whole.size(); ++at) {
        Bytes flipped = whole;
        flipped[at] ^= 0x20;
        variants.push_back({flipped, "byte " + std::to_string(at) + " flipped"});
    }
    for (const variant& v : variants) {
        journal_close();  // Windows writes no file held open
        writeFile(path, v.file);
        const std::string said = restart();
        EXPECT_EQ(registryImage(), afterFirst) << v.what;
        if (v.file.size() > lastStart) {
            // One line says what was cut off, one where the journal as it was
            // is kept; the copy is the file as it was.
            const std::string cut = "Journal:Warning - " + path + ": a torn or corrupt entry at byte " +
                                    std::to_string(lastStart) + " and the " +
                                    std::to_string(v.file.size() - lastStart) + " bytes after it cut off; entries kept: 1\n";
            const std::string kept = "tarnwick-server: journal: " + path + " as it was is kept in ";
            ASSERT_EQ(said.substr(0, cut.size() + kept.size()), cut + kept) << v.what;
            const std::string copy = said.substr(cut.size() + kept.size(), said.size() - cut.size() - kept.size() - 1);
            EXPECT_EQ(readFile(copy), v.file) << v.what;
            fs::remove(copy);
        }
    }
    journal_close();
    writeFile(path, whole);
    restart();
    EXPECT_EQ(user_total, 3u);
    EXPECT_EQ(user_find(1)->exp, 20);
}

// A corrupt entry in the middle, whatever byte of it is wrong: the entries
// before and after it are applied, it is not; one line says what was
// skipped, and the file as it was is copied aside.
TEST_F(StoreReplay, CorruptMiddleEntryIsSkippedAndTheRestKept)
{
    writeDb(2);
    restart();
    setExp(0, 10);
    journal_flush();
    const std::size_t middleStart = readFile(path).size();
    setExp(1, 20);
    journal_flush();
    const std::size_t lastStart = readFile(path).size();
    addUser("late");
    journal_flush();
    journal_close();
    const Bytes whole = readFile(path);
    ASSERT_GT(lastStart, middleStart + 85);
    ASSERT_GT(whole.size(), lastStart + 85);
    for (std::size_t at = middleStart; at < lastStart; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
        Bytes flipped = whole;
        flipped[at] ^= 0x01;
        journal_close();  // Windows writes no file held open
        writeFile(path, flipped);
        const std::string said = restart();
        const std::string skipped = "Journal:Warning - " + path + ": damaged bytes at " + std::to_string(middleStart);
        EXPECT_EQ(said.rfind(skipped, 0), 0u) << said;
        EXPECT_NE(said.find("entries kept: 2\n"), std::string::npos) << said;
        ASSERT_EQ(user_total, 3u) << "the last entry's user is made";
        EXPECT_EQ(user_find(0)->exp, 10);
        EXPECT_EQ(user_find(1)->exp, 0) << "the damaged entry's change is not applied";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(user_find(2)->name)), "late");
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".corrupt-") != std::string::npos)
                fs::remove(e.path());
    }
}

// A journal that cannot be made (its temporary name is a directory): every
// flush tries again, one line says so at most once a minute.
TEST_F(StoreReplay, UnwritableJournalIsReportedOnceAMinute)
{
    writeDb(1);
    fs::create_directories(path + ".tmp/x");
    sys_tickUseTestClock(0xFFFFFF00u);  // the minute spans the wrap of the tick count
    const std::string line = "Journal:Error - Could not create " + path + ": ";
    auto lines = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    std::string said = restart();
    struct Step {
        u32 advanceMs;
        std::size_t linesSoFar;
    } steps[] = {{1000, 1}, {1000, 1}, {57999, 1}, {1, 2}, {1000, 2}};
    int n = 0;
    for (const Step& step : steps) {
        sys_tickAdvance(step.advanceMs);
        testing::internal::CaptureStderr();
        addUser("user" + std::to_string(n++));
        journal_flush();
        said += testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines(said), step.linesSoFar) << said;
    }
    sys_tickUseRealClock();
    fs::remove_all(path + ".tmp");
}

// A save takes its records at a cut; changes made after the cut go on into
// the journal while the file is written. Whether a crash leaves the old
// server.db or the new one in place, the journal continues it.
struct AtCheckpoint {
    static inline StoreReplay* test = nullptr;
    static inline Bytes newDb, journalFile, expected;
    static void hook()
    {
        test->setExp(1, 2);  // after the cut
        journal_flush();     // on the writer itself: at once
        journalFile = readFile(test->path);
        expected = world_run([] { return registryImage(); });
    }
};

TEST_F(StoreReplay, ChangesAfterTheSavesCutSurviveWithEitherFile)
{
    writeDb(2);
    restart();
    setExp(0, 1);
    journal_flush();
    const Bytes oldDb = readFile(db);

    AtCheckpoint::test = this;
    store_testHooks.atCheckpoint = AtCheckpoint::hook;
    ASSERT_TRUE(user_saveTo(db.c_str()));
    store_testHooks.atCheckpoint = nullptr;
    journal_close();
    AtCheckpoint::newDb = readFile(db);
    ASSERT_EQ(AtCheckpoint::newDb.size(), 2u * 81);
    EXPECT_EQ(le32_read(&AtCheckpoint::newDb[81 + 75]), 0u) << "the contents as of the cut";

    // The crash came before the rename: the old file and the journal.
    writeFile(db, oldDb);
    writeFile(path, AtCheckpoint::journalFile);
    restart();
    EXPECT_EQ(registryImage(), AtCheckpoint::expected);
    // ...or after it: the new file, and only the entries after the cut.
    journal_close();
    writeFile(db, AtCheckpoint::newDb);
    writeFile(path, AtCheckpoint::journalFile);
    restart();
    EXPECT_EQ(registryImage(), AtCheckpoint::expected);
}

// A change that comes while a save is under way (here: once its checkpoint
// is appended) is in the journal's file before the save's remaining syncs
// (server.db's, its folder's, the rewrite's) are through, not after them
// all: a crash during a save on a slow disk loses no more than at any other
// time. The writer is held at the first sync of the journal that follows.
struct DuringSave {
    static inline StoreReplay* test = nullptr;
    static void hook()
    {
        test->setExp(1, 4242);
        store_setHold(store_hold::syncs, true);
    }
};

TEST_F(StoreReplay, ChangesDuringASaveReachTheJournalBeforeItsSyncs)
{
    writeDb(2);
    restart();
    DuringSave::test = this;
    store_testHooks.atCheckpoint = DuringSave::hook;
    Bytes file;
    // The save on the world's owner (it runs the save's jobs), the look at
    // the file on a thread of its own.
    std::thread look([&] {
        store_waitAtHold(store_hold::syncs);
        file = readFile(path);
        store_testHooks.atCheckpoint = nullptr;
        store_setHold(store_hold::syncs, false);
    });
    EXPECT_TRUE(user_saveTo(db.c_str()));
    look.join();
    u8 record[81];
    user_encodeRecord(user_find(1), record);
    EXPECT_EQ(le32_read(record + 75), 4242u);
    EXPECT_NE(std::search(file.begin(), file.end(), record, record + 81), file.end())
        << "the change is in the journal while the save still syncs";
}

TEST_F(StoreReplay, SaveFoldsTheJournalInAndStartsItAfresh)
{
    writeDb(2);
    restart();
    for (int i = 0; i < 50; ++i)
        setExp(u32(i % 2), i);
    journal_flush();
    ASSERT_TRUE(user_saveTo(db.c_str()));
    journal_flush();  // the thread's rewrite, done here at once
    EXPECT_EQ(readFile(path).size(), 32u);
    setExp(1, 500);
    journal_flush();
    const Bytes expected = registryImage();
    restart();
    EXPECT_EQ(registryImage(), expected);
}

// An old server.db put back (a backup restored) with the journal of a later
// one beside it: the journal is moved aside, nothing of it applied.
TEST_F(StoreReplay, JournalOfAnotherServerDbIsNotApplied)
{
    writeDb(2);
    const Bytes backup = readFile(db);
    restart();
    addUser("third");
    ASSERT_TRUE(user_saveTo(db.c_str()));
    journal_flush();
    addUser("fourth");
    setExp(0, 99);
    journal_flush();
    journal_close();

    writeFile(db, backup);
    const std::string said = restart();
    EXPECT_NE(said.find("Journal:Error - " + path + " continues a server.db of 243 bytes"), std::string::npos) << said;
    EXPECT_NE(said.find("not applied, moved aside to " + path + ".stale"), std::string::npos) << said;
    EXPECT_EQ(user_total, 2u);
    EXPECT_EQ(user_find(0)->exp, 0);
    EXPECT_TRUE(fs::exists(path + ".stale"));
    EXPECT_EQ(readFile(path).size(), 32u) << "a fresh journal for the restored file";

    // Garbage where the journal should be is not applied either.
    journal_close();
    writeFile(path, Bytes(100, 0x55));
    EXPECT_NE(restart().find("has no valid journal header"), std::string::npos);
    EXPECT_EQ(user_total, 2u);
}

TEST_F(StoreReplay, ScanReportsEntriesAndWhetherTheyApply)
{
    writeDb(1);
    restart();
    setExp(0, 5);
    journal_flush();
    journal_close();
    u64 size;
    u32 crc;
    ASSERT_TRUE(journal_fileChecksum(db.c_str(), &size, &crc));
    EXPECT_EQ(size, 81u);
    journal_scan s = journal_scanFile(path.c_str(), size, crc);
    EXPECT_TRUE(s.exists && s.valid && s.belongs);
    EXPECT_EQ(s.entries, 1);
    EXPECT_EQ(s.entriesApplied, 1);
    EXPECT_EQ(s.bytesKept, s.fileSize);
    ASSERT_EQ(s.images.size(), 1u);
    EXPECT_EQ(s.images[0].uid, 0u);
    EXPECT_EQ(i32(le32_read(s.images[0].record + 75)), 5);
    s = journal_scanFile(path.c_str(), size, crc ^ 1);
    EXPECT_TRUE(s.valid);
    EXPECT_FALSE(s.belongs);
    EXPECT_TRUE(s.images.empty());
    EXPECT_FALSE(journal_scanFile((dir + "/none").c_str(), size, crc).exists);
}

// Past its limit (8 MiB for a small server.db) the journal asks for a save,
// once a minute at most, and the save brings it back to a header.
TEST_F(StoreReplay, GrowthPastTheLimitAsksForASaveThatEmptiesIt)
{
    writeDb(1);
    restart();
    // The writer would act on the ask itself as soon as a flush finds the
    // journal past its limit; here the test asks and saves.
    store_testHooks.ownSavesHeld = true;
    const u32 now = 5000;
    EXPECT_FALSE(journal_compactionDue(now));
    for (int i = 0; i < 100000; ++i)  // 8.5 MB of records
        addUser("g" + std::to_string(i));
    journal_flush();
    ASSERT_GT(journal_fileSize(), u64(8) << 20);
    EXPECT_TRUE(journal_compactionDue(now));
    EXPECT_FALSE(journal_compactionDue(now + 1000)) << "asked already";
    EXPECT_TRUE(journal_compactionDue(now + 61000)) << "asked again a minute later";
    ASSERT_TRUE(user_saveTo(db.c_str()));
    EXPECT_EQ(journal_fileSize(), 32u);
    EXPECT_FALSE(journal_compactionDue(now + 200000));
    const Bytes expected = registryImage();
    restart();
    EXPECT_EQ(registryImage(), expected);
}

TEST_F(StoreReplay, Crc32cKnownAnswers)
{
    // The check value of CRC-32C, and the same in pieces.
    const char* text = "123456789";
    EXPECT_EQ(journal_crc32c(0, text, 9), 0xE3069283u);
    EXPECT_EQ(journal_crc32c(journal_crc32c(0, text, 4), text + 4, 5), 0xE3069283u);
    Bytes zeros(32, 0);
    EXPECT_EQ(journal_crc32c(0, zeros.data(), zeros.size()), 0x8A9136AAu);
}

}  // namespace
