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
#include "accounts/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "server/config.h"
#include "server/metrics.h"

namespace {

constexpr std::size_t RECORDS_PER_BLOCK = 8192;
constexpr std::size_t BLOCK_SIZE = RECORDS_PER_BLOCK * USER_RECORD_SIZE;

// Unsaved changes: `changes` counts every change, so a save can tell whether
// one came in while it was writing.
std::atomic<u32> changes{0};
std::atomic<bool> dirty{false};
std::atomic<u32> dirtySince{0};

// The file was not read to its end (memory ran out or a read failed): the
// accounts it still holds must not be overwritten by a save of the rest.
bool loadIncomplete = false;

// Saves are numbered as their contents are taken (under `cs`), and written
// one at a time under `fileLock`; a background write whose contents are
// older than those already in place is given up, so the file never goes
// back to an older state.
std::mutex fileLock;
u64 snapshotsTaken = 0;   // under cs
u64 snapshotInPlace = 0;  // under fileLock
std::atomic<bool> backgroundBusy{false};
std::atomic<bool> holdBackground{false};  // test hook

// Decodes all 80 bytes of fields.
void decodeFields(user* u, const u8* f)
{
    u->flags = f[0];
    std::memcpy(u->name, f + 1, 16);
    std::memcpy(u->passHash, f + 17, 8);
    std::memcpy(&u->ip, f + 25, 4);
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

bool writeAll(int fd, const u8* data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {  // no progress: the disk takes no more
            errno = ENOSPC;
            return false;
        }
        data += n;
        len -= std::size_t(n);
    }
    return true;
}

// Writes every record of the list to `fd`. Returns 0 or an errno value.
int writeRecords(int fd)
{
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[BLOCK_SIZE]);
    if (!block)
        return ENOMEM;
    std::size_t filled = 0;
    for (const user* u = user_root; u; u = u->next) {
        user_encodeRecord(u, &block[filled]);
        filled += USER_RECORD_SIZE;
        if (filled == BLOCK_SIZE) {
            if (!writeAll(fd, block.get(), filled))
                return errno;
            filled = 0;
        }
    }
    if (filled && !writeAll(fd, block.get(), filled))
        return errno;
    return 0;
}

// Makes the rename in the directory of `path` durable. Returns 0 or an errno.
int syncDirectory(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (fsync(fd) != 0 && errno != EINVAL)  // EINVAL: the file system cannot sync directories
        err = errno;
    close(fd);
    return err;
}

// Replaces `path` with the registry's records. Returns 0 or an errno value;
// on a failure before the rename `path` is as it was. A failed sync of the
// directory after the rename is reported too: the new contents are in place
// but may not survive a power cut.
int replaceFile(const std::string& path, const std::function<int(int)>& fill)
{
    // One fixed name: a temporary left behind by a killed save is replaced by
    // the next one.
    const std::string temp = path + ".tmp";
    struct stat old;
    const bool replacing = stat(path.c_str(), &old) == 0;
    // The digests must not be readable by others for a moment: created private,
    // the file takes the old one's permissions before anything is written.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
    if (fd < 0)
        return errno;
    if (replacing && fchmod(fd, old.st_mode & 07777) != 0) {
        // The new file stays private; not worth failing for.
    }
    int err = fill(fd);
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(temp.c_str());
        return err;
    }
    return syncDirectory(path);
}

}  // namespace

void user_encodeRecord(const user* u, u8 out[81])
{
    out[0] = USER_RECORD_MARKER;
    out[1] = u->flags;
    std::memcpy(out + 2, u->name, 16);
    std::memcpy(out + 18, u->passHash, 8);
    std::memcpy(out + 26, &u->ip, 4);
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

void user_load() { user_loadFrom("server.db"); }

// Reads whole blocks of records; only the last read of a file ends short, so
// every record but the last lies whole in a block.
void user_loadFrom(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return;
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[BLOCK_SIZE]);
    if (!block) {
        std::fprintf(stderr, "UserLoad:Error - Out of memory, %s not read\n", path);
        loadIncomplete = true;
        std::fclose(f);
        return;
    }
    u64 base = 0;
    for (;;) {
        const std::size_t got = std::fread(block.get(), 1, BLOCK_SIZE, f);
        for (std::size_t at = 0; at < got; at += USER_RECORD_SIZE) {
            const u8* r = &block[at];
            if (r[0] != USER_RECORD_MARKER)
                sys_print("  Console:Error - Loading corrupted user at offset %08llX\n",
                          static_cast<unsigned long long>(base + at + 1));
            u32 uid;
            user* u = user_add(&uid);
            if (!u) {
                std::fprintf(stderr, "UserLoad:Error - Out of memory after %u users\n", user_total);
                loadIncomplete = true;
                std::fclose(f);
                return;
            }
            const std::size_t present = got - at - 1;
            user_decodeRecord(u, r + 1, int(present < 80 ? present : 80));
            u->flags &= u8(~USER_ONLINE);
            u->frequency = nullptr;
            u->addr = {};
            user_indexName(u);
        }
        base += got;
        if (got < BLOCK_SIZE)
            break;
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "UserLoad:Error - Reading %s failed after %u users\n", path, user_total);
        loadIncomplete = true;
    }
    std::fclose(f);
}

bool user_save() { return user_saveTo("server.db"); }

namespace {

// Prints the failure line. `lost`: the changes the save was to write are
// unsaved again (a background write, which had marked them saved).
void reportFailure(int err, bool lost)
{
    sys_print("UserSave:Error - Could not save server.db: %s\n",
              loadIncomplete ? "it was not read completely at start-up" : std::strerror(err));
    // Retry a full delay later rather than on every turn of the loop.
    dirtySince = sys_tick();
    if (lost)
        dirty = true;
}

// Writes the contents taken as save `seq` in the background; gives up when
// newer contents are in place by the time it may write.
void writeInBackground(std::string path, std::shared_ptr<std::vector<u8>> data, u64 seq)
{
    while (holdBackground.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> file(fileLock);
        if (snapshotInPlace < seq) {
            const u64 start = sys_micros();
            int err = replaceFile(path, [&](int fd) { return writeAll(fd, data->data(), data->size()) ? 0 : errno; });
            metrics_saveDone(!err, sys_micros() - start);
            if (err)
                reportFailure(err, true);
            else
                snapshotInPlace = seq;
        }
    }
    backgroundBusy = false;
}

}  // namespace

bool user_saveTo(const char* path)
{
    sys_lockGuard held(cs);
    std::lock_guard<std::mutex> file(fileLock);  // after any background write
    const u64 seq = ++snapshotsTaken;
    const u32 before = changes.load();
    const u64 start = sys_micros();
    const int err = loadIncomplete ? 0 : replaceFile(path, writeRecords);
    metrics_saveDone(!err && !loadIncomplete, sys_micros() - start);
    if (err || loadIncomplete) {
        reportFailure(err, false);
        return false;
    }
    snapshotInPlace = seq;
    // A change that came in while writing keeps the state dirty.
    dirty = false;
    if (changes.load() != before) {
        dirtySince = sys_tick();
        dirty = true;
    }
    return true;
}

bool user_saveInBackground(const char* path)
{
    sys_lockGuard held(cs);
    if (backgroundBusy.load())
        return false;  // the one before is still being written: next turn
    if (loadIncomplete) {
        reportFailure(0, false);
        return false;
    }
    auto data = std::make_shared<std::vector<u8>>();
    try {
        data->resize(std::size_t(user_total) * USER_RECORD_SIZE);
        std::size_t at = 0;
        for (const user* u = user_root; u && at < data->size(); u = u->next, at += USER_RECORD_SIZE)
            user_encodeRecord(u, data->data() + at);
        data->resize(at);
        backgroundBusy = true;
        std::thread(writeInBackground, std::string(path), data, snapshotsTaken + 1).detach();
    } catch (const std::exception&) {  // no memory, or no thread
        backgroundBusy = false;
        reportFailure(ENOMEM, false);
        return false;
    }
    ++snapshotsTaken;
    // Every change from here on is after these contents, and all changes
    // are made under cs.
    dirty = false;
    return true;
}

void user_waitForSaves()
{
    while (backgroundBusy.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void user_holdBackgroundSavesForTest(bool hold) { holdBackground = hold; }

void user_markDirty()
{
    changes.fetch_add(1);
    if (!dirty.load()) {
        dirtySince = sys_tick();
        dirty = true;
    }
}

bool user_isDirty() { return dirty.load(); }

bool user_saveDue(u32 now, u32 afterMs) { return dirty.load() && sys_elapsed(now, dirtySince.load()) > afterMs; }

void user_resetDirtyForTest()
{
    loadIncomplete = false;
    dirty = false;
    dirtySince = 0;
}
