// The platform's files, memory streams, wake handle and local admin socket,
// the same cases on every platform: a replacement that fails leaves the old
// file, a lock keeps a second holder out, the admin socket carries a command
// and its reply and refuses a second listener, a wake ends a wait at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/appendfile.h"
#include "platform/file.h"
#include "platform/local.h"
#include "platform/memfile.h"
#include "platform/udp.h"
#include "platform/wake.h"
#include "support/temp.h"

namespace {

namespace fs = std::filesystem;

struct PlatformIo : ::testing::Test {
    std::string dir = test_makeTempDir("tarnwick-io-");
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (fs::path(dir) / name).string(); }
    std::string read(const std::string& path) const
    {
        sys_file f;
        if (sys_fileOpenRead(path.c_str(), f) != 0)
            return "<missing>";
        std::string s(256, '\0');
        std::size_t got = 0;
        sys_fileRead(f, s.data(), s.size(), got);
        sys_fileClose(f);
        s.resize(got);
        return s;
    }
    int replace(const std::string& path, const std::string& text, int failWith = 0)
    {
        return sys_fileReplace(path, [&](sys_file& f) {
            int err = sys_fileWrite(f, text.data(), text.size());
            return err ? err : failWith;
        });
    }
};

TEST_F(PlatformIo, ReplaceCreatesReplacesAndAFailureKeepsTheOldFile)
{
    const std::string db = file("server.db");
    EXPECT_EQ(replace(db, "first"), 0);
    EXPECT_EQ(read(db), "first");
    EXPECT_EQ(replace(db, "second, longer"), 0);
    EXPECT_EQ(read(db), "second, longer");
    EXPECT_EQ(replace(db, "half written", ENOSPC), ENOSPC);
    EXPECT_EQ(read(db), "second, longer");
    EXPECT_FALSE(fs::exists(db + ".tmp"));
}

// The files that hold accounts are made private whatever the folder would
// hand down, and a replaced file keeps what its owner gave it.
TEST_F(PlatformIo, FilesHoldingAccountsAreMadePrivate)
{
    const std::string db = file("server.db");
    ASSERT_EQ(replace(db, "accounts"), 0);
    EXPECT_TRUE(sys_fileIsPrivate(db)) << "a new server.db";
    ASSERT_EQ(replace(db, "more accounts"), 0);
    EXPECT_TRUE(sys_fileIsPrivate(db)) << "a replaced private server.db";

    int err = 0;
    const std::string journal = file("server.journal");
    appendFile* j = appendFile_create(journal.c_str(), &err);
    ASSERT_NE(j, nullptr) << err;
    appendFile_close(j);
    EXPECT_TRUE(sys_fileIsPrivate(journal)) << "a new journal";

    // A file made the ordinary way takes the folder's (or the umask's) say;
    // where that lets others in, its replacement still does.
    const std::string shared = file("shared.db");
    std::ofstream(shared) << "old";
    if (!sys_fileIsPrivate(shared)) {
        ASSERT_EQ(replace(shared, "new"), 0);
        EXPECT_FALSE(sys_fileIsPrivate(shared)) << "the replacement keeps the old file's access";
    }
    EXPECT_FALSE(sys_fileIsPrivate(file("missing")));
}

TEST_F(PlatformIo, OpenReportsAMissingFileAndADirectory)
{
    sys_file f;
    EXPECT_EQ(sys_fileOpenRead(file("nothing").c_str(), f), ENOENT);
    // POSIX opens a directory and refuses the read; Windows refuses the open.
    fs::create_directory(file("sub"));
    int err = sys_fileOpenRead(file("sub").c_str(), f);
    if (err == 0) {
        char c;
        std::size_t got = 0;
        err = sys_fileRead(f, &c, 1, got);
        sys_fileClose(f);
    }
    EXPECT_EQ(err, EISDIR);
    std::string out;
    EXPECT_EQ(sys_fileResolve(file("nothing"), out), 0);
    EXPECT_EQ(out, file("nothing"));
}

TEST_F(PlatformIo, AppendAddsAtTheEnd)
{
    const std::string log = file("log");
    for (const char* part : {"ab", "cd"}) {
        sys_file f;
        ASSERT_EQ(sys_fileOpenAppend(log.c_str(), f), 0);
        EXPECT_EQ(sys_fileWrite(f, part, 2), 0);
        EXPECT_EQ(sys_fileSync(f), 0);
        EXPECT_EQ(sys_fileClose(f), 0);
    }
    EXPECT_EQ(read(log), "abcd");
}

TEST_F(PlatformIo, ALockKeepsASecondHolderOutUntilItIsClosed)
{
    const std::string lock = file("server.lock");
    sys_file first, second;
    ASSERT_EQ(sys_fileLock(lock.c_str(), first), 0);
    EXPECT_EQ(sys_fileLock(lock.c_str(), second), EWOULDBLOCK);
    sys_fileClose(first);
    EXPECT_EQ(sys_fileLock(lock.c_str(), second), 0);
    sys_fileClose(second);
}

TEST(PlatformMemFile, GivesBackWhatWasWritten)
{
    sys_memFile m;
    ASSERT_TRUE(sys_memOpen(m));
    std::fputs("  Total users: 0\n", m.f);
    std::fprintf(m.f, "%d\n", 42);
    EXPECT_EQ(sys_memClose(m), "  Total users: 0\n42\n");
    ASSERT_TRUE(sys_memOpen(m));
    EXPECT_EQ(sys_memClose(m), "");
}

TEST(PlatformWake, ASignalEndsTheWaitAtOnceAndForGood)
{
    int sock = sys_udpOpen();
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(sys_udpBind(sock, 0, 0));
    int wake = sys_wakeOpen();
    ASSERT_GE(wake, 0);
    EXPECT_EQ(sys_udpWait(sock, wake, 0), 0);
    sys_wakeSignal(wake);
    EXPECT_EQ(sys_udpWait(sock, wake, 10000), 2);
    EXPECT_EQ(sys_udpWait(sock, wake, 10000), 2);
    sys_udpClose(sock);
}

TEST(PlatformWake, AClearTakesBackEverySignalSoFar)
{
    int sock = sys_udpOpen();
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(sys_udpBind(sock, 0, 0));
    int wake = sys_wakeOpen();
    ASSERT_GE(wake, 0);
    sys_wakeClear(wake);  // nothing to take back
    EXPECT_EQ(sys_udpWait(sock, wake, 0), 0);
    sys_wakeSignal(wake);
    sys_wakeSignal(wake);
    sys_wakeClear(wake);
    EXPECT_EQ(sys_udpWait(sock, wake, 0), 0);
    sys_wakeSignal(wake);
    EXPECT_EQ(sys_udpWait(sock, wake, 10000), 2);
    sys_udpClose(sock);
}

// Polls `fd` alone until it is readable, at most a few seconds.
bool readable(int fd)
{
    sys_pollItem item{fd, false, false, false};
    for (int i = 0; i < 50 && !item.readable; ++i)
        if (sys_localPoll(&item, 1, 100) < 0)
            return false;
    return item.readable;
}

TEST_F(PlatformIo, LocalSocketCarriesLinesBothWays)
{
    const std::string path = file("admin.sock");
    sys_localFailure failure;
    std::string reason;
    int listener = sys_localListen(path.c_str(), 8, failure, reason);
    ASSERT_GE(listener, 0) << reason;

    int client = sys_localConnect(path.c_str(), reason);
    ASSERT_GE(client, 0) << reason;
    ASSERT_TRUE(readable(listener));
    int served = sys_localAccept(listener);
    ASSERT_GE(served, 0);

    ASSERT_TRUE(sys_localSendAll(client, "list all\n", 9));
    ASSERT_TRUE(readable(served));
    char buf[64];
    long n = sys_localRecv(served, buf, sizeof buf);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(buf, 9), "list all\n");

    ASSERT_TRUE(sys_localSetNonBlocking(served));
    EXPECT_EQ(sys_localSend(served, "  Total users: 0\n", 17), 17);
    EXPECT_TRUE(sys_localSendAll(served, "", 1));
    std::string reply;
    while (reply.size() < 18 && (n = sys_localRecv(client, buf, sizeof buf)) != 0)
        if (n > 0)
            reply.append(buf, std::size_t(n));
    EXPECT_EQ(reply, std::string("  Total users: 0\n") + '\0');

    // Nothing more to read on the served end; closing the client ends it.
    EXPECT_EQ(sys_localRecv(served, buf, sizeof buf), -1);
    sys_localClose(client);
    ASSERT_TRUE(readable(served));
    EXPECT_EQ(sys_localRecv(served, buf, sizeof buf), 0);
    sys_localClose(served);
    sys_localClose(listener);
    sys_localRemove(path.c_str());
}

TEST_F(PlatformIo, ASecondListenerOnTheSameSocketIsRefused)
{
    const std::string path = file("admin.sock");
    sys_localFailure failure;
    std::string reason;
    int listener = sys_localListen(path.c_str(), 8, failure, reason);
    ASSERT_GE(listener, 0) << reason;
    EXPECT_LT(sys_localListen(path.c_str(), 8, failure, reason), 0);
    EXPECT_NE(failure, sys_localFailure::none);
    sys_localClose(listener);
    sys_localRemove(path.c_str());
}

}  // namespace
