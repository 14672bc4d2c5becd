// server.db: the byte layout of a record, loading well-formed, corrupted and
// short files, the save and load round trip, the atomic save's failures, the
// timer of unsaved changes and a million accounts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "support/owner.h"
#include "platform/clock.h"
#include "server/console.h"
#include "accounts/accounts_testing.h"

namespace {

using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

// While one lives, every thread of the process (the store's writer too) acts
// as user and group 65534 if the tests run as root, so that permissions hold
// for them; the saved IDs bring root back at its end.
struct asAnotherUser {
    const bool root = geteuid() == 0;
    explicit asAnotherUser(bool on = true) : on_(on && root)
    {
        if (on_) {
            EXPECT_EQ(setresgid(gid_t(-1), 65534, gid_t(-1)), 0);
            EXPECT_EQ(setresuid(uid_t(-1), 65534, uid_t(-1)), 0);
        }
    }
    ~asAnotherUser()
    {
        if (on_) {
            EXPECT_EQ(setresuid(uid_t(-1), 0, uid_t(-1)), 0);
            EXPECT_EQ(setresgid(gid_t(-1), 0, gid_t(-1)), 0);
        }
    }
    asAnotherUser(const asAnotherUser&) = delete;
    asAnotherUser& operator=(const asAnotherUser&) = delete;

private:
    const bool on_;
};

struct TempDir {
    std::string path;
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "tarnwick-db-XXXXXX").string();
        if (mkdtemp(t.data()))
            path = t;
    }
    ~TempDir()
    {
        if (!path.empty()) {
            chmod(path.c_str(), 0700);
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A user with a different value in every field.
void fillUser(user* u, u8 seed)
{
    u->flags = u8(USER_BANNED | USER_FROZEN | 0x40);
    for (int i = 0; i < 16; ++i)
        u->name[i] = u8('A' + ((seed + i) % 26));
    u->name[5] = 0;  // bytes after the NUL are stored too
    for (int i = 0; i < 8; ++i) {
        u->passHash[i] = u8(0xA0 + seed + i);
        u->sessionHash[i] = u8(0x11 * (i + 1));
    }
    u->ip = 192u | 168u << 8 | 1u << 16 | u32(seed) << 24;  // 192.168.1.seed, as the console prints it
    u->createTime = 0x01020304u + seed;
    u->lastTime = 0x05060708u + seed;
    u->addr.fill(0x77);
    u->regStamp = 0x090A0B0Cu + seed;
    u->chatStamp = 1;
    u->itemStamp = 2;
    u->hitTime = 3;
    for (int i = 0; i < 10; ++i)
        u->fashion[i] = u16(0x1100 * (i + 1) + seed);
    u->fashion[1] = u16(0xEE - seed);
    u->map = 0x0D0E0F10u + seed;
    u->x = 1.5f + seed;
    u->y = -2.25f;
    u->state = u16(0xBEEF + seed);
    u->exp = -123456 - seed;
    u->seq = u16(0xCAFE + seed);
}

void expectStoredEqual(const user& a, const user& b)
{
    EXPECT_EQ(a.flags & ~USER_ONLINE, b.flags & ~USER_ONLINE);
    EXPECT_EQ(std::memcmp(a.name, b.name, 16), 0);
    EXPECT_EQ(std::memcmp(a.passHash, b.passHash, 8), 0);
    EXPECT_EQ(a.ip, b.ip);
    EXPECT_EQ(a.createTime, b.createTime);
    EXPECT_EQ(a.lastTime, b.lastTime);
    EXPECT_EQ(a.regStamp, b.regStamp);
    EXPECT_EQ(a.fashion, b.fashion);
    EXPECT_EQ(a.map, b.map);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.exp, b.exp);
    EXPECT_EQ(a.seq, b.seq);
}

// The 81 bytes of fillUser(u, 3) with the online bit set, offset by offset.
const Bytes RECORD_OF_SEED_3 = {
    0x18,                                                      // 0 marker
    0x47,                                                      // 1 flags, online bit too
    'D', 'E', 'F', 'G', 'H', 0, 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S',  // 2 name
    0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,            // 18 passHash
    192, 168, 1, 3,                                            // 26 ip, network order
    0x07, 0x03, 0x02, 0x01,                                    // 30 createTime
    0x0B, 0x07, 0x06, 0x05,                                    // 34 lastTime
    0x0F, 0x0B, 0x0A, 0x09,                                    // 38 regStamp
    0x03, 0x11,                                                // 42 fashion 0
    0xEB,                                                      // 44 fashion 1, one byte
    0x03, 0x33, 0x03, 0x44, 0x03, 0x55, 0x03, 0x66,            // 45 fashion 2 to 5
    0x03, 0x77, 0x03, 0x88, 0x03, 0x99, 0x03, 0xAA,            // 53 fashion 6 to 9
    0x13, 0x0F, 0x0E, 0x0D,                                    // 61 map
    0x00, 0x00, 0x90, 0x40,                                    // 65 x = 4.5
    0x00, 0x00, 0x10, 0xC0,                                    // 69 y = -2.25
    0xF2, 0xBE,                                                // 73 state
    0xBD, 0x1D, 0xFE, 0xFF,                                    // 75 exp = -123459
    0x01, 0xCB,                                                // 79 seq
};

struct StoreDatabase : ::testing::Test {
    TempDir dir;
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        store_resetForTest();
    }
    void TearDown() override
    {
        store_resetForTest();
        sys_tickUseRealClock();
    }
    // Loads `data` as server.db and returns what was printed.
    std::string load(const Bytes& data)
    {
        const std::string db = dir.file("server.db");
        writeFile(db, data);
        testing::internal::CaptureStdout();
        user_loadFrom(db.c_str());
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(StoreDatabase, RecordLayoutOffsetByOffset)
{
    user u{};
    fillUser(&u, 3);
    u.flags |= USER_ONLINE;
    u8 rec[81];
    std::memset(rec, 0xCC, sizeof rec);
    user_encodeRecord(&u, rec);
    const Bytes& expected = RECORD_OF_SEED_3;
    ASSERT_EQ(expected.size(), 81u);
    EXPECT_EQ(Bytes(rec, rec + 81), expected);

    // Decoding gives back every stored field and leaves the others alone.
    user back{};
    back.uid = 9;
    back.sessionHash[0] = 0x5A;
    back.hitTime = 42;
    user_decodeRecord(&back, rec + 1, 80);
    expectStoredEqual(back, u);
    EXPECT_EQ(back.flags, u.flags);
    EXPECT_EQ(back.uid, 9u);
    EXPECT_EQ(back.sessionHash[0], 0x5A);
    EXPECT_EQ(back.hitTime, 42u);
}

TEST_F(StoreDatabase, ShortRecordSetsOnlyTheBytesPresent)
{
    user u{};
    fillUser(&u, 0);
    u8 rec[81];
    user_encodeRecord(&u, rec);
    user part{};
    user_decodeRecord(&part, rec + 1, 31);  // flags, name, passHash, ip, two bytes of createTime
    EXPECT_EQ(part.flags, u.flags);
    EXPECT_EQ(std::memcmp(part.name, u.name, 16), 0);
    EXPECT_EQ(part.ip, u.ip);
    EXPECT_EQ(part.createTime, u.createTime & 0xFFFF);
    EXPECT_EQ(part.lastTime, 0u);
    EXPECT_EQ(part.seq, 0);
}

TEST_F(StoreDatabase, LoadsRecordsInFileOrderAllOffline)
{
    Bytes file;
    std::vector<user> stored(3);
    for (int i = 0; i < 3; ++i) {
        fillUser(&stored[i], u8(i));
        stored[i].flags |= USER_ONLINE;
        u8 rec[81];
        user_encodeRecord(&stored[i], rec);
        file.insert(file.end(), rec, rec + 81);
    }
    EXPECT_EQ(load(file), "");
    ASSERT_EQ(user_total, 3u);
    int k = 0;
    for (user* u = user_root; u; u = u->next, ++k) {
        ASSERT_LT(k, 3);
        EXPECT_EQ(u->uid, u32(k));
        EXPECT_EQ(user_find(u32(k)), u);
        expectStoredEqual(*u, stored[k]);
        EXPECT_EQ(u->flags, USER_BANNED | USER_FROZEN | 0x40);  // online cleared, the rest kept
        EXPECT_EQ(u->frequency, nullptr);
        EXPECT_EQ(u->addr, sys_addr{});
        EXPECT_EQ(u->sessionHash[0], 0);
        EXPECT_EQ(u->chatStamp | u->itemStamp | u->hitTime, 0u);
        EXPECT_EQ(user_findByName(u->name), u);
    }
    EXPECT_EQ(k, 3);
}

TEST_F(StoreDatabase, CorruptedAndShortFiles)
{
    const Bytes& one = RECORD_OF_SEED_3;
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes badFirst = one;
    badFirst[0] = 0x00;
    Bytes badSecond = join({one, one});
    badSecond[81] = 0xFF;
    Bytes hundred = join({one, Bytes(one.begin(), one.begin() + 19)});

    struct Case {
        const char* what;
        Bytes file;
        std::string printed;
        u32 users;
        int lastLength;  // bytes of the last record present
    };
    const Case cases[] = {
        {"empty", {}, "", 0, 0},
        {"first marker 0x00", badFirst, "  Console:Error - Loading corrupted user at offset 00000001\n", 1, 81},
        {"second marker 0xFF", badSecond, "  Console:Error - Loading corrupted user at offset 00000052\n", 2, 81},
        {"a lone marker after a record", join({one, Bytes{0x18}}), "", 2, 1},
        {"a lone wrong byte", Bytes{0x00}, "  Console:Error - Loading corrupted user at offset 00000001\n", 1, 1},
        {"100 bytes", hundred, "", 2, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_resetForTest();
        EXPECT_EQ(load(c.file), c.printed);
        ASSERT_EQ(user_total, c.users);
        if (!c.users)
            continue;
        // The record is built from the bytes after the marker, zeros beyond,
        // the online bit cleared: written again, those are its bytes.
        Bytes expected(81, 0);
        std::copy(one.begin(), one.begin() + c.lastLength, expected.begin());
        expected[0] = 0x18;
        expected[1] &= u8(~USER_ONLINE);
        u8 rec[81];
        user_encodeRecord(user_tail, rec);
        EXPECT_EQ(Bytes(rec, rec + 81), expected);
        EXPECT_EQ(user_tail->uid, c.users - 1);
    }
    // The 100-byte file's second user: flags, name and one byte of passHash.
    EXPECT_EQ(user_tail->flags, 0x46);
    EXPECT_EQ(std::memcmp(user_tail->name, "DEFGH\0JKLMNOPQRS", 16), 0);
    EXPECT_EQ(user_tail->passHash[0], 0xA3);
    EXPECT_EQ(user_tail->passHash[1], 0);
    EXPECT_EQ(user_tail->map, 0u);

    store_resetForTest();
    testing::internal::CaptureStdout();
    user_loadFrom(dir.file("missing.db").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(user_total, 0u);
}

TEST_F(StoreDatabase, SaveThenLoadKeepsEveryAccount)
{
    const std::string db = dir.file("server.db");
    ASSERT_TRUE(user_saveTo(db.c_str()));
    EXPECT_EQ(readFile(db).size(), 0u);  // an empty registry saves as an empty file

    std::vector<user> before;
    for (int i = 0; i < 20; ++i) {
        u32 uid;
        user* u = user_add(&uid);
        fillUser(u, u8(i));
        if (i % 3 == 0)
            u->flags |= USER_ONLINE;
        user_indexName(u);
        before.push_back(*u);
    }
    chmod(db.c_str(), 0640);
    writeFile(db + ".tmp", Bytes(5, 0xEE));  // left behind by a save that was killed
    ASSERT_TRUE(user_saveTo(db.c_str()));
    EXPECT_EQ(readFile(db).size(), 20u * 81u);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replacement keeps the old permissions
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left

    store_resetForTest();
    testing::internal::CaptureStdout();
    user_loadFrom(db.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(user_total, 20u);
    for (u32 i = 0; i < 20; ++i) {
        const user* u = user_find(i);
        ASSERT_NE(u, nullptr);
        expectStoredEqual(*u, before[i]);
        EXPECT_FALSE(u->flags & USER_ONLINE);
    }
    // The first save wrote the online bit; saved again after the load, the
    // file is the same byte for byte but for that bit.
    Bytes expected = readFile(db);
    ASSERT_EQ(expected.size(), 20u * 81u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(expected[81 * i + 1] & USER_ONLINE, i % 3 == 0 ? USER_ONLINE : 0) << i;
        expected[81 * i + 1] &= u8(~USER_ONLINE);
    }
    ASSERT_TRUE(user_saveTo(db.c_str()));
    EXPECT_EQ(readFile(db), expected);
}

// A save that cannot complete keeps the old file whole, says so on one line
// and leaves the lock free.
TEST_F(StoreDatabase, FailedSaveKeepsTheOldFile)
{
    const std::string db = dir.file("server.db");
    u32 uid;
    fillUser(user_add(&uid), 1);
    ASSERT_TRUE(user_saveTo(db.c_str()));
    const Bytes old = readFile(db);
    fillUser(user_add(&uid), 2);
    user_markDirty();

    struct Case {
        const char* what;
        std::string path;
        int error;
        bool tempIsDirectory;  // a directory named server.db.tmp: stops root as well
        bool readOnly;         // the directory's mode 0555
    };
    // As root, the read-only directory's save runs as another user.
    const std::vector<Case> cases = {{"missing directory", dir.file("nowhere/server.db"), ENOENT, false, false},
                                     {"a directory named server.db.tmp", db, EEXIST, true, false},
                                     {"read-only directory", db, EACCES, false, true}};
    const std::string temp = db + ".tmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tempIsDirectory) {
            ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        }
        if (c.readOnly) {
            ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
        }
        testing::internal::CaptureStdout();
        {
            asAnotherUser as(c.readOnly);
            EXPECT_FALSE(user_saveTo(c.path.c_str()));
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("UserSave:Error - Could not save server.db: ") + std::strerror(c.error) + "\n");
        EXPECT_EQ(readFile(db), old);
        EXPECT_TRUE(user_isDirty());  // the changes are still to be saved
        chmod(dir.path.c_str(), 0700);
        rmdir(temp.c_str());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    ASSERT_TRUE(user_saveTo(db.c_str()));
    EXPECT_EQ(readFile(db).size(), 2u * 81u);
    EXPECT_FALSE(user_isDirty());
}

// The timer starts at the first unsaved change and runs across the wrap of
// the tick count; a save stops it, a failed save restarts it.
TEST_F(StoreDatabase, UnsavedChangesBecomeDueAfterTheDelay)
{
    const u32 delay = 60000;
    const std::string db = dir.file("server.db");
    for (u32 start : {0u, 0xFFFFFFF0u, 0x7FFFFFF0u}) {
        SCOPED_TRACE(start);
        sys_tickUseTestClock(start);
        ASSERT_TRUE(user_saveTo(db.c_str()));
        EXPECT_FALSE(user_isDirty());
        EXPECT_FALSE(user_saveDue(start + delay + 1, delay));  // nothing changed: nothing due

        user_markDirty();
        EXPECT_TRUE(user_isDirty());
        sys_tickAdvance(30000);
        user_markDirty();  // a later change does not restart the timer
        EXPECT_FALSE(user_saveDue(start + delay, delay));
        EXPECT_TRUE(user_saveDue(start + delay + 1, delay));

        sys_tickSet(start + delay + 1);
        ASSERT_TRUE(user_saveTo(db.c_str()));
        EXPECT_FALSE(user_isDirty());
        EXPECT_FALSE(user_saveDue(start + 10 * delay, delay));

        user_markDirty();
        sys_tickSet(start + 3 * delay);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(user_saveTo(dir.file("nowhere/server.db").c_str()));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(user_isDirty());
        EXPECT_FALSE(user_saveDue(start + 4 * delay, delay));
        EXPECT_TRUE(user_saveDue(start + 4 * delay + 1, delay));
    }
}

// A file that could not be read to its end is never overwritten by a save
// of the accounts that did load.
TEST_F(StoreDatabase, IncompleteLoadRefusesToSave)
{
    const std::string db = dir.file("server.db");
    u32 uid;
    for (u8 i = 0; i < 3; ++i)
        fillUser(user_add(&uid), i);
    ASSERT_TRUE(user_saveTo(db.c_str()));
    const Bytes old = readFile(db);
    store_resetForTest();

    user_failAllocationsForTest(1);  // the first record cannot be had
    testing::internal::CaptureStdout();
    user_loadFrom(db.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(user_total, 0u);
    fillUser(user_add(&uid), 9);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(user_saveTo(db.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UserSave:Error - Could not save server.db: it was not read completely at start-up\n");
    EXPECT_EQ(readFile(db), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A server.db that exists but cannot be opened or read says why on one line,
// and no save replaces it: not the console's, the autosave's nor the exit's.
TEST_F(StoreDatabase, UnreadableFileIsReportedAndNeverReplaced)
{
    const std::string db = dir.file("server.db");
    struct Case {
        const char* what;
        std::function<void()> make;
        int error;
        bool asOther = false;  // read as another user when root
    };
    const std::vector<Case> cases = {
        {"a directory", [&] { ASSERT_EQ(mkdir(db.c_str(), 0700), 0); }, EISDIR},
        {"a link to itself", [&] { ASSERT_EQ(symlink("server.db", db.c_str()), 0); }, ELOOP},
        {"a link through a file",
         [&] {
             writeFile(dir.file("plain"), Bytes(81, 0x18));
             ASSERT_EQ(symlink("plain/server.db", db.c_str()), 0);
         },
         ENOTDIR},
        {"not readable",
         [&] {
             writeFile(db, Bytes(81, 0x18));
             ASSERT_EQ(chmod(db.c_str(), 0200), 0);
             ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
         },
         EACCES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_resetForTest();
        fs::remove_all(db);
        fs::remove_all(dir.file("plain"));
        c.make();
        testing::internal::CaptureStdout();
        {
            asAnotherUser as(c.asOther);
            user_loadFrom(db.c_str());
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("UserLoad:Error - Could not read server.db: ") + std::strerror(c.error) + "\n");
        EXPECT_EQ(user_total, 0u);
        u32 uid;
        fillUser(user_add(&uid), 1);
        user_markDirty();
        const std::string refused = "UserSave:Error - Could not save server.db: it was not read completely at start-up\n";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(user_save());
        EXPECT_FALSE(user_saveTo(db.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), refused + refused);
        store_setHold(store_hold::backgroundSaves, true);  // its line must come while captured
        EXPECT_TRUE(user_saveInBackground());
        testing::internal::CaptureStdout();
        store_setHold(store_hold::backgroundSaves, false);
        user_waitForSaves();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), refused);
        EXPECT_TRUE(user_isDirty());
        struct stat st;
        EXPECT_EQ(lstat(db.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode) && c.error != EACCES) << "replaced by a file";
        EXPECT_FALSE(fs::exists(db + ".tmp"));
    }
}

// A server.db that is a symbolic link: the saves replace the file it names,
// beside that file, and the link stays; a link to a file yet to be made
// makes that file.
TEST_F(StoreDatabase, LinkedFileIsSavedWhereTheLinkPoints)
{
    const std::string db = dir.file("server.db");
    ASSERT_EQ(mkdir(dir.file("data").c_str(), 0700), 0);
    const std::string target = dir.file("data/accounts.db");
    struct Case {
        const char* what;
        std::string link;
        bool exists;
    };
    const Case cases[] = {
        {"relative link", "data/accounts.db", true},
        {"absolute link", target, true},
        {"link to a file not yet made", "data/accounts.db", false},
        {"link to a link", "second.link", true},
    };
    ASSERT_EQ(symlink("data/accounts.db", dir.file("second.link").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_resetForTest();
        fs::remove(db);
        fs::remove(target);
        ASSERT_EQ(symlink(c.link.c_str(), db.c_str()), 0);
        u32 uid;
        if (c.exists) {
            fillUser(user_add(&uid), 1);
            ASSERT_TRUE(user_saveTo(target.c_str()));
            store_resetForTest();
        }
        testing::internal::CaptureStdout();
        user_loadFrom(db.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(user_total, c.exists ? 1u : 0u);
        EXPECT_EQ(user_storePath(), c.link[0] == '/' ? target : dir.file("data/accounts.db"));
        fillUser(user_add(&uid), 2);
        ASSERT_TRUE(user_save());
        EXPECT_TRUE(fs::is_symlink(db));
        EXPECT_EQ(readFile(target).size(), (c.exists ? 2u : 1u) * USER_RECORD_SIZE);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("data")), fs::directory_iterator()), 1);
    }
}

// A file the server makes is readable by its user only, whatever the umask;
// an existing file keeps the permissions the operator gave it.
TEST_F(StoreDatabase, NewFileIsPrivateAndAnOldOneKeepsItsMode)
{
    const std::string db = dir.file("server.db");
    struct Case {
        mode_t umask;
        int existingMode;  // -1: no file yet
        mode_t expected;
    };
    const Case cases[] = {
        {0, -1, 0600}, {022, -1, 0600}, {0277, -1, 0600}, {022, 0640, 0640}, {077, 0644, 0644}, {0, 0400, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.existingMode);
        fs::remove(db);
        if (c.existingMode >= 0) {
            writeFile(db, {});
            ASSERT_EQ(chmod(db.c_str(), mode_t(c.existingMode)), 0);
        }
        const mode_t old = umask(c.umask);
        const bool saved = user_saveTo(db.c_str());
        umask(old);
        ASSERT_TRUE(saved);
        struct stat st;
        ASSERT_EQ(stat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

// A save copies its records in jobs of a block each on the world's owner,
// so the network loop is served between them: the loop sees the temporary
// file between two jobs. Saves are repeated until that is seen (a handful of
// tries at most; a save copied in one job could never show it).
TEST_F(StoreDatabase, SaveLeavesTheLoopFreeWhileItWrites)
{
    const std::string db = dir.file("server.db");
    user_loadFrom(db.c_str());  // no file yet: the saves go there
    for (u32 i = 0; i < 40000; ++i) {  // five blocks of records
        u32 uid;
        user* u = user_add(&uid);
        std::snprintf(reinterpret_cast<char*>(u->name), 16, "p%u", i);
        user_indexName(u);
    }
    struct Writer {
        const char* what;
        std::function<void()> save;
    };
    std::FILE* sink = std::tmpfile();
    const Writer writers[] = {
        {"console save", [&] { console_execute("save", sink); }},
        {"autosave", [] {
             ASSERT_TRUE(user_saveInBackground());
             user_waitForSaves();
         }},
        {"exit save", [] { ASSERT_TRUE(user_save()); }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        std::atomic<bool> seen{false};
        {
            test_loop loop([&] {
                if (fs::exists(db + ".tmp"))
                    seen = true;
            });
            for (int i = 0; i < 200 && !seen.load(); ++i)
                w.save();
        }
        EXPECT_TRUE(seen.load());
        EXPECT_EQ(readFile(db).size(), 40000u * USER_RECORD_SIZE);
    }
    std::fclose(sink);
}

// The autosave writes on a thread of its own what a save would write; a
// save made meanwhile wins, and an older background write never replaces
// newer contents; a failed one leaves the changes unsaved.
TEST_F(StoreDatabase, BackgroundSaveNeverPutsOlderContentsInPlace)
{
    const std::string db = dir.file("server.db");
    const std::string plain = dir.file("plain.db");
    u32 uid;
    for (u8 i = 0; i < 3; ++i)
        fillUser(user_add(&uid), i);
    user_markDirty();
    ASSERT_TRUE(user_saveInBackground(db.c_str()));
    user_waitForSaves();
    EXPECT_FALSE(user_isDirty());
    ASSERT_TRUE(user_saveTo(plain.c_str()));
    EXPECT_EQ(readFile(db), readFile(plain));

    store_setHold(store_hold::backgroundSaves, true);
    fillUser(user_add(&uid), 3);
    user_markDirty();
    ASSERT_TRUE(user_saveInBackground(db.c_str()));  // four users, held
    EXPECT_FALSE(user_saveInBackground(db.c_str())) << "one background write at a time";
    fillUser(user_add(&uid), 4);
    ASSERT_TRUE(user_saveTo(db.c_str()));  // five users
    store_setHold(store_hold::backgroundSaves, false);
    user_waitForSaves();
    EXPECT_EQ(readFile(db).size(), 5u * USER_RECORD_SIZE);

    user_markDirty();
    store_setHold(store_hold::backgroundSaves, true);  // its line must come while captured
    ASSERT_TRUE(user_saveInBackground(dir.file("nowhere/server.db").c_str()));
    testing::internal::CaptureStdout();
    store_setHold(store_hold::backgroundSaves, false);
    user_waitForSaves();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UserSave:Error - Could not save server.db: No such file or directory\n");
    EXPECT_TRUE(user_isDirty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

// A million accounts: memory per account; the times of a save and a load are
// printed (the speed goals are the benchmarks').
TEST_F(StoreDatabase, AMillionAccounts)
{
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const u32 n = 1000000;
#else
    const u32 n = 200000;
#endif
    using clock = std::chrono::steady_clock;
    const std::size_t empty = user_memoryBytes();
    for (u32 i = 0; i < n; ++i) {
        u32 uid;
        user* u = user_add(&uid);
        ASSERT_NE(u, nullptr);
        std::snprintf(reinterpret_cast<char*>(u->name), 16, "p%u", i);
        u->exp = i32(i);
        user_indexName(u);
    }
    const double perAccount = double(user_memoryBytes() - empty) / n;
    std::fprintf(stderr, "registry: %.1f bytes per account\n", perAccount);
    EXPECT_LE(perAccount, 300.0);

    const std::string db = dir.file("server.db");
    auto t0 = clock::now();
    ASSERT_TRUE(user_saveTo(db.c_str()));
    auto t1 = clock::now();
    store_resetForTest();
    testing::internal::CaptureStdout();
    user_loadFrom(db.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto t2 = clock::now();
    const double saveMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double loadMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    std::fprintf(stderr, "%u accounts: save %.0f ms, load %.0f ms\n", n, saveMs, loadMs);
    ASSERT_EQ(user_total, n);
    EXPECT_EQ(user_findByWord("p0"), user_find(0));
    const user* last = user_findByWord(("p" + std::to_string(n - 1)).c_str());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->exp, i32(n - 1));
    EXPECT_EQ(user_findByWord(("p" + std::to_string(n)).c_str()), nullptr);
}

}  // namespace
