// The account file from outside: one server per directory, a server.db that
// cannot be read, a linked server.db, the mode of a new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "accounts/user.h"
#include "core/config.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/store_testing.h"
#include "support/e2e.h"

// Sanitizers reserve memory beyond any small data limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_SANITIZED 1
#endif
#endif

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;
namespace fs = std::filesystem;

const char* const BANNER = "Orlam's Tarnwick GameServer\nhttps://tarnwick.example.org/\n\n";

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Every entry of a directory tree with its size and modification time.
std::map<std::string, std::string> snapshotOf(const std::string& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0)
            continue;
        out[e.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
    }
    out.erase(dir + "/stderr.txt");  // the harness's, shared by both
    return out;
}

// A second server in the same directory stops at once with one line and
// touches nothing; the first serves on, and its accounts are its own.
TEST(StoreTest, SecondServerInTheSameDirectoryStops)
{
    Server first;
    first.start();
    Client c(first.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_EQ(first.console("save"), "");
    const auto before = snapshotOf(first.dir());

    ServerOptions o;
    o.dir = first.dir();
    Server second(o);
    second.start(false);
    EXPECT_TRUE(exitedWith(second.wait(5000), 1));
    EXPECT_EQ(second.output(),
              std::string(BANNER) + "Server:Error - Another server is running in this directory (server.lock is locked)\n");
    EXPECT_EQ(snapshotOf(first.dir()), before);

    Client d(first.port());
    EXPECT_EQ(d.registerUser("bob", "secret"), 252u);
    EXPECT_EQ(first.console("list all"), "  0: alice:0100007F\n  1: bob:0100007F\n  Total users: 2\n");
    EXPECT_TRUE(exitedWith(first.stop(SIGTERM), 0));

    // The lock goes with the process, even one that is killed.
    Server third(o);
    third.start();
    EXPECT_EQ(third.console("list all"), "  0: alice:0100007F\n  1: bob:0100007F\n  Total users: 2\n");
    kill(third.pid(), SIGKILL);
    third.wait(5000);
    Server fourth(o);
    fourth.keepDir = false;
    fourth.start();
    EXPECT_TRUE(exitedWith(fourth.stop(SIGTERM), 0));
}

// server.db as a link to a character device node of its own (root may make
// one; others link to /dev/null, which no save of theirs can replace).
void linkToDevice(const std::string& db, dev_t dev)
{
    const std::string node = db + ".dev";
    if (mknod(node.c_str(), S_IFCHR | 0600, dev) != 0)
        fs::create_symlink("/dev/null", node);
    fs::create_symlink(fs::path(node).filename(), db);
}

// A server.db that is there but cannot be read: one line at start-up, the
// server serves with what it could read, and neither the console's save nor
// the exit's replaces the file.
TEST(StoreTest, UnreadableFileIsNeverReplaced)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a directory", [](const std::string& db) { fs::create_directory(db); }, "Is a directory"},
        {"a link to itself", [](const std::string& db) { fs::create_symlink("server.db", db); },
         "Too many levels of symbolic links"},
        // Neither blocks the start nor floods it, and no save replaces them
        // (POSIX only: the first two run on the Windows build too).
        {"a FIFO", [](const std::string& db) { ASSERT_EQ(mkfifo(db.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to a FIFO",
         [](const std::string& db) {
             ASSERT_EQ(mkfifo((db + ".fifo").c_str(), 0600), 0);
             fs::create_symlink("server.db.fifo", db);
         },
         "not a regular file"},
        {"a link to a null device", [](const std::string& db) { linkToDevice(db, makedev(1, 3)); },
         "not a regular file"},
        {"a link to a zero device", [](const std::string& db) { linkToDevice(db, makedev(1, 5)); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c - cases >= 2 && e2e::windowsBuild())
            continue;
        Server s;
        const std::string db = s.dir() + "/server.db";
        c.make(db);
        std::error_code ec;
        const fs::file_type kind = fs::status(db, ec).type();
        s.start();
        EXPECT_EQ(s.output(),
                  std::string(BANNER) + "UserLoad:Error - Could not read server.db: " + c.reason + "\nadmin> ");
        // Standard error says the refusal, not a count of accounts loaded.
        const std::string said = s.stderrText();
        EXPECT_TRUE(std::regex_search(said, std::regex("tarnwick-server: accounts: \\S+ could not be read \\(" +
                                                       std::string(c.reason) +
                                                       "\\): no account loaded, and every save is refused so "
                                                       "that it is never replaced\n")))
            << said;
        EXPECT_EQ(said.find("loaded from"), std::string::npos) << said;
        EXPECT_EQ(said.find("none yet"), std::string::npos) << said;
        Client cl(s.port());
        ASSERT_EQ(cl.registerUser("alice", "secret"), 252u);
        const std::string refused =
            "UserSave:Error - Could not save server.db: it was not read completely at start-up\n";
        EXPECT_EQ(s.console("save"), refused);
        const std::size_t seen = s.output().size();
        EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 1));
        EXPECT_EQ(s.output().substr(seen), refused);
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(db)));
        EXPECT_EQ(fs::status(db, ec).type(), kind);
        EXPECT_FALSE(fs::exists(fs::symlink_status(db + ".tmp")));
    }
}

// A linked server.db is saved where the link points, by every save, and the
// link stays; the file the server makes is private whatever the umask.
TEST(StoreTest, LinkedFileIsKeptAndNewFileIsPrivate)
{
    E2E_SKIP_ON_WINDOWS("Unix symbolic links and file modes");
    std::string dir = e2e::makeTempDir();
    fs::create_directory(dir + "/data");
    fs::create_symlink("data/accounts.db", dir + "/server.db");
    const mode_t old = umask(0);
    {
        ServerOptions o;
        o.dir = dir;
        Server s(o);
        s.start();
        Client c(s.port());
        ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
        EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
    }
    umask(old);
    EXPECT_TRUE(fs::is_symlink(dir + "/server.db"));
    EXPECT_EQ(e2e::readFile(dir + "/data/accounts.db").size(), 81u);
    struct stat st;
    ASSERT_EQ(stat((dir + "/data/accounts.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ServerOptions o;
    o.dir = dir;
    Server s(o);
    s.keepDir = false;
    s.start();
    EXPECT_EQ(s.console("list all"), "  0: alice:0100007F\n  Total users: 1\n");
    Client c(s.port());
    ASSERT_EQ(c.registerUser("bob", "secret"), 252u);
    EXPECT_EQ(s.console("save"), "");
    EXPECT_TRUE(fs::is_symlink(dir + "/server.db"));
    EXPECT_EQ(e2e::readFile(dir + "/data/accounts.db").size(), 162u);
    EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
}

}  // namespace

namespace {

// A FIFO named server.journal: the server does not block on it. It says so
// in one line, serves, refuses every save (the FIFO left as it is) and stops
// on SIGTERM.
TEST(StoreTest, JournalThatIsAFifoIsRefusedAtOnce)
{
    E2E_SKIP_ON_WINDOWS("no FIFOs");
    ServerOptions o;
    o.dir = e2e::makeTempDir();
    ASSERT_EQ(mkfifo((o.dir + "/server.journal").c_str(), 0600), 0);
    Server s(o);
    s.start();
    EXPECT_TRUE(s.waitFor("", 100));
    Client c(s.port());
    EXPECT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_EQ(s.console("save"), "UserSave:Error - Could not save server.db: server.journal could not be read: not a "
                                 "regular file at start-up\n");
    EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 1));
    EXPECT_NE(s.stderrText().find("Journal:Error - server.journal could not be read: not a regular file; it is left "
                                  "as it is, and saves are refused"),
              std::string::npos)
        << s.stderrText();
    EXPECT_TRUE(fs::is_fifo(o.dir + "/server.journal"));
}

// Waits (a few seconds at most) until the journal at `path` holds `name`:
// the writer flushes within a second.
bool journalNames(const std::string& path, const std::string& name)
{
    for (int tries = 0; tries < 500; ++tries) {
        if (e2e::fileExists(path)) {
            const Bytes j = e2e::readFile(path);
            if (std::string(j.begin(), j.end()).find(name) != std::string::npos)
                return true;
        }
        usleep(10000);
    }
    return false;
}

// Two directories whose server.db, or whose server.journal, links to one
// file: the second server stops at once, as a second server in one directory
// does, and touches nothing of the first's.
TEST(StoreTest, TwoDirectoriesLinkingOneStoreFileNeverShareIt)
{
    E2E_SKIP_ON_WINDOWS("symbolic links need a privilege there");
    struct Case {
        const char* file;
        const char* says;
    };
    const Case cases[] = {
        {"server.db", "saves"},
        {"server.journal", "journals to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string shared = e2e::makeTempDir();
        e2e::writeFile(shared + "/server.db", Bytes{});
        ServerOptions a, b;
        a.dir = e2e::makeTempDir();
        b.dir = e2e::makeTempDir();
        fs::create_symlink(shared + "/" + c.file, a.dir + "/" + c.file);
        fs::create_symlink(shared + "/" + c.file, b.dir + "/" + c.file);
        Server first(a);
        first.start();
        Client cl(first.port());
        ASSERT_EQ(cl.registerUser("alice", "secret"), 252u);
        EXPECT_EQ(first.console("list all"), "  0: alice:0100007F\n  Total users: 1\n");
        ASSERT_TRUE(journalNames(a.dir + "/server.journal", "alice"));
        const Bytes before = e2e::readFile(shared + "/" + c.file);
        Server second(b);
        second.start(false);
        EXPECT_TRUE(exitedWith(second.wait(5000), 1));
        const std::string target = fs::canonical(shared).string() + "/" + c.file;
        EXPECT_EQ(second.output(), std::string(BANNER) + "Server:Error - Another server " + c.says + " " + target +
                                       " (" + fs::canonical(shared).string() + "/server.lock is locked)\n");
        EXPECT_EQ(e2e::readFile(shared + "/" + c.file), before);
        // The first one's journal still holds its registration.
        kill(first.pid(), SIGKILL);
        first.wait(5000);
        Server again(a);
        again.start();
        EXPECT_EQ(again.console("list all"), "  0: alice:0100007F\n  Total users: 1\n");
        EXPECT_TRUE(exitedWith(again.stop(SIGTERM), 0));
        e2e::removeTree(shared);
        e2e::removeTree(a.dir);
        e2e::removeTree(b.dir);
    }
}

}  // namespace

namespace {

// One whole entry followed by 100 MB of zeros (a sparse file), or by 100 MB
// of entries of no records, under an 80 MB data limit: the replay streams it
// in a fixed buffer and keeps nothing per entry, the account in the first
// entry is there, a damaged journal is copied aside rather than thrown away,
// and the accounts are saved at the end.
TEST(StoreTest, HugeJournalReplaysInBoundedMemoryAndIsKept)
{
    E2E_SKIP_ON_WINDOWS("no data limit there");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> grow;
        bool damaged;
    };
    const Case cases[] = {
        {"zeros", [](const std::string& j) { fs::resize_file(j, fs::file_size(j) + (100u << 20)); }, true},
        {"empty entries",
         [](const std::string& j) {
             constexpr std::size_t ENTRY = JOURNAL_ENTRY_HEAD + JOURNAL_ENTRY_TAIL;
             std::vector<u8> block(ENTRY * 37449);  // about 1 MiB of them
             for (std::size_t at = 0; at < block.size(); at += ENTRY)
                 journal_sealEntry(&block[at], ENTRY, 1, JOURNAL_KIND_RECORDS, 0);
             FILE* f = std::fopen(j.c_str(), "ab");
             ASSERT_NE(f, nullptr);
             for (int i = 0; i < 100; ++i)
                 ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
             std::fclose(f);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions o;
        o.dir = e2e::makeTempDir();
#ifndef TARNWICK_SANITIZED
        o.dataLimit = 80L << 20;
#endif
        const std::string db = o.dir + "/server.db", journal = o.dir + "/server.journal";
        store_resetForTest();
        ASSERT_TRUE(user_saveTo(db.c_str()));  // no accounts yet
        user_loadFrom(db.c_str());
        ASSERT_TRUE(journal_open(journal.c_str(), db.c_str()));
        {
            u32 uid;
            user* u = user_add(&uid);
            std::strcpy(reinterpret_cast<char*>(u->name), "alice");
            u->ip = 0x0100007F;
            user_indexName(u);
            journal_mark(u);
        }
        journal_close();
        store_resetForTest();
        c.grow(journal);
        const auto grown = fs::file_size(journal);

        Server s(o);
        s.keepDir = false;
        s.start();
        EXPECT_EQ(s.console("list all"), "  0: alice:0100007F\n  Total users: 1\n");
        EXPECT_TRUE(exitedWith(s.stop(SIGTERM), 0));
        EXPECT_EQ(s.stderrText().find("Out of memory"), std::string::npos) << s.stderrText();
        EXPECT_EQ(s.stderrText().find("saves are refused"), std::string::npos) << s.stderrText();
        bool copied = false;
        for (const auto& e : fs::directory_iterator(o.dir))
            copied |= e.path().filename().string().rfind("server.journal.corrupt-", 0) == 0 &&
                      fs::file_size(e.path()) == grown;
        EXPECT_EQ(copied, c.damaged);
        EXPECT_EQ(e2e::readFile(db).size(), 81u) << "saved at the stop";
    }
}

}  // namespace
