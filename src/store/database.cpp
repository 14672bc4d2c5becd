// server.db: one 81-byte record per user in the order of the user list, with
// no header, count or trailer. Little-endian, no gaps:
//
// | Offset | Size | Content                                             |
// |--------|------|-----------------------------------------------------|
// |  0     |  1   | marker 0x18                                         |
// |  1     |  1   | flags, all 8 bits (the online bit too)              |
// |  2     | 16   | name, all 16 bytes                                  |
// | 18     |  8   | passHash                                            |
// | 26     |  4   | ip, the address bytes in network order              |
// | 30     |  4   | createTime                                          |
// | 34     |  4   | lastTime                                            |
// | 38     |  4   | regStamp                                            |
// | 42     |  2   | fashion value 0                                     |
// | 44     |  1   | fashion value 1                                     |
// | 45     | 16   | fashion values 2 to 9, u16 each                     |
// | 61     |  4   | map                                                 |
// | 65     |  4   | x, f32                                              |
// | 69     |  4   | y, f32                                              |
// | 73     |  2   | state                                               |
// | 75     |  4   | exp, i32                                            |
// | 79     |  2   | seq                                                 |
//
// Ids are not stored: records take new ids in file order when loaded. A save
// writes a temporary file beside server.db, syncs it and renames it over the
// old one, so a failed or interrupted save never loses the previous contents.
//
// Saves and the loop: a save takes the records a block at a time, each
// block copied by a job on the world's owner in well under a millisecond,
// and writes each block from its own thread, so a save of a million accounts never keeps the network thread
// waiting. Every record is written as it stood at one moment, and every
// change made before the save began is in it; a change made while it runs
// may or may not be, and keeps the state unsaved, so the next save has it.
// Saves are written by the store's writer thread alone (src/store/writer.cpp).
#include "store/database.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <filesystem>
#include <system_error>
#include <vector>

#include "store/journal.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "core/metrics.h"
#include "core/output.h"
#include "platform/appendfile.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t RECORDS_PER_BLOCK = 8192;
constexpr std::size_t BLOCK_SIZE = RECORDS_PER_BLOCK * USER_RECORD_SIZE;


// The file server.db names, links followed once when it is loaded.
std::string storePath = "server.db";

// server.db could not be opened or read to its end (a read error, no
// memory): the accounts it still holds must not be overwritten by a save of
// the rest, so every save is refused.
std::atomic<bool> loadIncomplete{false};
int loadError = 0;  // what stopped that load


// Decodes all 80 bytes of fields.
void decodeFields(user* u, const u8* f)
{
    u->flags = f[0];
    std::memcpy(u->name, f + 1, 16);
    std::memcpy(u->passHash, f + 17, 8);
    u->ip = le32_read(f + 25);
    u->createTime = le32_read(f + 29);
    u->lastTime = le32_read(f + 33);
    u->regStamp = le32_read(f + 37);
    u->fashion[0] = le16_read(f + 41);
    u->fashion[1] = f[43];
    for (int i = 2; i < 10; ++i)
        u->fashion[i] = le16_read(f + 44 + 2 * (i - 2));
    u->map = le32_read(f + 60);
    u->x = lef32_read(f + 64);
    u->y = lef32_read(f + 68);
    u->state = le16_read(f + 72);
    u->exp = i32(le32_read(f + 74));
    u->seq = le16_read(f + 78);
}

// Reads whole blocks of records; only the last read of a file ends short, so
// every record but the last lies whole in a block. Returns 0, or the error
// that stopped the read (the records before it are loaded).
int readRecords(sys_file& f)
{
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[BLOCK_SIZE]);
    if (!block)
        return ENOMEM;
    u64 base = 0;
    for (;;) {
        std::size_t got = 0;
        const int err = sys_fileRead(f, block.get(), BLOCK_SIZE, got);
        if (err)
            got -= got % USER_RECORD_SIZE;  // only whole records before an error
        for (std::size_t at = 0; at < got; at += USER_RECORD_SIZE) {
            const u8* r = &block[at];
            if (r[0] != USER_RECORD_MARKER) {
                ++user_loadCorrupted;
                sys_print("  Console:Error - Loading corrupted user at offset %08llX\n",
                          static_cast<unsigned long long>(base + at + 1));
            }
            u32 uid;
            user* u = user_add(&uid);
            if (!u)
                return ENOMEM;
            const std::size_t present = got - at - 1;
            user_decodeRecord(u, r + 1, int(present < 80 ? present : 80));
            u->flags &= u8(~USER_ONLINE);
            u->frequency = nullptr;
            u->addr = {};
            user_indexName(u);
        }
        if (err)
            return err;
        base += got;
        if (got < BLOCK_SIZE)
            return 0;
    }
}

}  // namespace

void user_encodeRecord(const user* u, u8 out[81])
{
    out[0] = USER_RECORD_MARKER;
    out[1] = u->flags;
    std::memcpy(out + 2, u->name, 16);
    std::memcpy(out + 18, u->passHash, 8);
    le32_write(out + 26, u->ip);  // the address bytes in network order, whatever the host's order
    le32_write(out + 30, u->createTime);
    le32_write(out + 34, u->lastTime);
    le32_write(out + 38, u->regStamp);
    le16_write(out + 42, u->fashion[0]);
    out[44] = u8(u->fashion[1]);
    for (int i = 2; i < 10; ++i)
        le16_write(out + 45 + 2 * (i - 2), u->fashion[i]);
    le32_write(out + 61, u->map);
    lef32_write(out + 65, u->x);
    lef32_write(out + 69, u->y);
    le16_write(out + 73, u->state);
    le32_write(out + 75, u32(u->exp));
    le16_write(out + 79, u->seq);
}

// A short record overwrites only the bytes it holds: the record is encoded,
// the bytes present laid over it, and the whole decoded again.
void user_decodeRecord(user* u, const u8* fields, int len)
{
    if (len >= USER_RECORD_SIZE - 1) {
        decodeFields(u, fields);
        return;
    }
    u8 record[USER_RECORD_SIZE];
    user_encodeRecord(u, record);
    if (len > 0)
        std::memcpy(record + 1, fields, std::size_t(len));
    decodeFields(u, record + 1);
}

u32 user_loadCorrupted = 0;

void user_load() { user_loadFrom("server.db"); }

// Any failure but "no such file" leaves saves refused: the accounts the file
// holds are never replaced by those that could be read.
void user_loadFrom(const char* path)
{
    user_loadCorrupted = 0;
    std::string target;
    int err = sys_fileResolve(path, target);
    storePath = err ? std::string(path) : target;
    sys_file f;
    if (!err)
        err = sys_fileOpenRead(storePath.c_str(), f);
    if (err == ENOENT)
        return;  // no accounts yet
    if (!err) {
        err = readRecords(f);
        sys_fileClose(f);
    }
    if (!err)
        return;
    loadIncomplete = true;
    loadError = err;
    if (err == ENOMEM)
        sys_printError("UserLoad:Error - Out of memory after %u users\n", user_total);
    else
        sys_print("UserLoad:Error - Could not read server.db: %s\n", sys_fileErrorText(err).c_str());
}

const std::string& user_storePath() { return storePath; }

int user_loadError() { return loadIncomplete.load() ? loadError : 0; }

int user_keepCorruptCopy(std::string& copy, bool& already)
{
    already = false;
    u64 size;
    u32 crc;
    if (!journal_fileChecksum(storePath.c_str(), &size, &crc)) {
        copy = storePath + ".corrupt";
        return EIO;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08X", crc);
    copy = storePath + ".corrupt-" + name;
    if (appendFile_exists(copy.c_str())) {
        already = true;
        return 0;
    }
    sys_file in;
    if (const int err = sys_fileOpenRead(storePath.c_str(), in))
        return err;
    // As private as a saved server.db: it holds the same accounts.
    const int err = sys_fileReplace(copy, [&in](sys_file& out) {
        std::unique_ptr<u8[]> block(new (std::nothrow) u8[1 << 16]);
        if (!block)
            return ENOMEM;
        for (;;) {
            std::size_t got = 0;
            const int e = sys_fileRead(in, block.get(), 1 << 16, got);
            if (got > 0)
                if (const int w = sys_fileWrite(out, block.get(), got))
                    return w;
            if (e || got < (1 << 16))
                return e;
        }
    });
    sys_fileClose(in);
    return err;
}

int database_writeRecords(sys_file& f, u64& size, u32& crc, void (*atStart)(void*), void (*between)(void*),
                          void* arg)
{
    // With the memory used up (the state a save matters most in), a small
    // block on the stack does the same work in more writes.
    u8 small[64 * USER_RECORD_SIZE];
    std::unique_ptr<u8[]> heap(new (std::nothrow) u8[BLOCK_SIZE]);
    u8* const block = heap ? heap.get() : small;
    const std::size_t blockSize = heap ? BLOCK_SIZE : sizeof small;
    const user* next = nullptr;
    for (bool first = true;; first = false) {
        std::size_t filled = 0;
        // One job on the world's owner a block. Records never move and are
        // never freed, so `next` stays good between the jobs.
        world_run([&] {
            if (first) {
                if (atStart)
                    atStart(arg);
                next = user_root;
            }
            for (; next && filled < blockSize; next = next->next, filled += USER_RECORD_SIZE)
                user_encodeRecord(next, &block[filled]);
        });
        if (filled) {
            if (const int err = sys_fileWrite(f, block, filled))
                return err;
            size += filled;
            crc = journal_crc32c(crc, block, filled);
        }
        if (!next)
            return 0;
        if (between)
            between(arg);
    }
}

bool database_loadIncomplete() { return loadIncomplete.load(); }

namespace {

// Locks server.lock in the directory of the file `path` names, unless that
// is the working directory or a directory locked already. False when another
// server holds it.
bool lockBeside(const std::string& path, const char* does, std::vector<fs::path>& locked)
{
    std::string resolved;
    if (sys_fileResolve(path, resolved) != 0)
        resolved = path;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(fs::absolute(resolved, ec), ec);
    if (ec)
        return true;
    const fs::path dir = target.parent_path();
    for (const fs::path& d : locked)
        if (d == dir)
            return true;
    locked.push_back(dir);
    static sys_file locks[2];
    sys_file& lock = locks[locked.size() - 2];
    const std::string lockPath = (dir / "server.lock").string();
    const int err = sys_fileLock(lockPath.c_str(), lock);
    if (err == EWOULDBLOCK) {
        sys_print("Server:Error - Another server %s %s (%s is locked)\n", does, target.string().c_str(),
                  lockPath.c_str());
        return false;
    }
    if (err)
        sys_printError("Server:Warning - Could not lock %s: %s\n", lockPath.c_str(), sys_fileErrorText(err).c_str());
    return true;
}

}  // namespace

// The working directory's own lock (the caller's) covers the files in it.
bool store_lockTarget()
{
    std::error_code ec;
    std::vector<fs::path> locked{fs::weakly_canonical(fs::current_path(ec), ec)};
    if (ec)
        return true;
    return lockBeside(storePath, "saves", locked) && lockBeside(JOURNAL_PATH, "journals to", locked);
}

void database_forgetLoad()
{
    loadIncomplete = false;
    loadError = 0;
    storePath = "server.db";
}
