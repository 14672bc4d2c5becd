// The journal: full record images of changed users, appended and synced by a
// thread of its own a few times a second, replayed at start-up on top of
// server.db and started afresh by every full save.
//
// DESIGN. Changes are marked under `cs` (journal_mark): a user is queued once
// until the next flush, so a user who moves a hundred times between two
// flushes costs one record. The journal thread takes the queue and encodes
// the queued users' records under `cs` (a copy, 2,048 records a hold), then
// writes and syncs them outside it: one entry per flush (group commit). An entry
// holds whole records, so applying one twice, or an older one before a newer
// one, leaves the newest; replay is idempotent.
//
// Generations tie the journal to server.db. Every full save takes its
// records at a cut (journal_cut, under `cs`), which starts a new generation:
// changes queued before it belong to the old one, changes after to the new.
// Before the save renames its file over server.db, a checkpoint entry
// records the new contents' size and CRC under the new generation. At
// start-up the latest generation whose size and CRC match server.db is the
// one it continues, and only entries of that generation or later are
// applied. A journal that matches nothing (an old backup restored, say) is
// moved aside and never applied. After the save, the thread rewrites the
// journal with a header for the new generation and the current records of
// the users in entries after the cut, and goes on appending to that.
//
// File layout, little-endian:
//
// Header, 32 bytes:
// | Offset | Size | Content                                        |
// |--------|------|------------------------------------------------|
// |  0     |  4   | magic "TWJ\x1A"                                |
// |  4     |  2   | format version, 1                              |
// |  6     |  2   | header size, 32                                |
// |  8     |  8   | generation                                     |
// | 16     |  8   | size of the server.db it continues             |
// | 24     |  4   | CRC-32C of that server.db                      |
// | 28     |  4   | CRC-32C of bytes 0 to 27                       |
//
// Entry, 24 bytes, the payload, then 4:
// | Offset | Size | Content                                        |
// |--------|------|------------------------------------------------|
// |  0     |  4   | magic "TWE\x1A"                                |
// |  4     |  4   | payload size                                   |
// |  8     |  8   | generation                                     |
// | 16     |  1   | kind: 1 records, 2 checkpoint                  |
// | 17     |  3   | zero                                           |
// | 20     |  4   | count (records; 1 for a checkpoint)            |
// | 24     |  n   | records: count x (uid u32, the 81-byte record) |
// |        |      | checkpoint: server.db size u64, its CRC u32,   |
// |        |      | zero u32                                       |
// | 24 + n |  4   | CRC-32C of bytes 0 to 23 + n                   |
#include "accounts/journal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/database.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/output.h"
#include "platform/appendfile.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/system.h"

namespace {

constexpr u8 HEADER_MAGIC[4] = {'T', 'W', 'J', 0x1A};
constexpr u8 ENTRY_MAGIC[4] = {'T', 'W', 'E', 0x1A};
constexpr u16 FORMAT_VERSION = 1;
constexpr std::size_t HEADER_SIZE = 32;
constexpr std::size_t ENTRY_HEAD = 24;
constexpr std::size_t ENTRY_TAIL = 4;
constexpr std::size_t IMAGE_SIZE = 4 + USER_RECORD_SIZE;
constexpr std::size_t CHECKPOINT_PAYLOAD = 16;
constexpr u8 KIND_RECORDS = 1;
constexpr u8 KIND_CHECKPOINT = 2;
constexpr std::size_t IMAGES_PER_HOLD = 2048;  // records taken under one hold of cs

constexpr u32 FLUSH_PERIOD = 200;                   // ms between flushes
constexpr u32 REPORT_INTERVAL = 60000;              // ms between two failure lines
constexpr u32 COMPACTION_RETRY = 60000;             // ms before asking for a save again
constexpr u64 COMPACTION_MIN = u64(8) << 20;        // bytes, whatever server.db's size

// ---- CRC-32C, eight bytes a step ----

struct crcTables {
    u32 t[8][256];
    constexpr crcTables() : t{}
    {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (u32 i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
constexpr crcTables CRC{};

// ---- encoding ----

void writeHeader(u8 out[HEADER_SIZE], u64 gen, u64 dbSize, u32 dbCrc)
{
    std::memcpy(out, HEADER_MAGIC, 4);
    le16_write(out + 4, FORMAT_VERSION);
    le16_write(out + 6, u16(HEADER_SIZE));
    le32_write(out + 8, u32(gen));
    le32_write(out + 12, u32(gen >> 32));
    le32_write(out + 16, u32(dbSize));
    le32_write(out + 20, u32(dbSize >> 32));
    le32_write(out + 24, dbCrc);
    le32_write(out + 28, journal_crc32c(0, out, 28));
}

u64 le64_read(const u8* p) { return u64(le32_read(p)) | (u64(le32_read(p + 4)) << 32); }

void le64_write(u8* p, u64 v)
{
    le32_write(p, u32(v));
    le32_write(p + 4, u32(v >> 32));
}

// Fills in the head and the CRC of the `len` bytes of an entry at `h`
// whose payload is in place.
void sealEntry(u8* h, std::size_t len, u64 gen, u8 kind, u32 count)
{
    const std::size_t payload = len - ENTRY_HEAD - ENTRY_TAIL;
    std::memcpy(h, ENTRY_MAGIC, 4);
    le32_write(h + 4, u32(payload));
    le64_write(h + 8, gen);
    h[16] = kind;
    h[17] = h[18] = h[19] = 0;
    le32_write(h + 20, count);
    le32_write(h + ENTRY_HEAD + payload, journal_crc32c(0, h, ENTRY_HEAD + payload));
}

// Under cs: writes the uid and the current record of each of `n` users at
// `out`, which has room for them.
void writeImages(u8* out, user* const* users, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i, out += IMAGE_SIZE) {
        le32_write(out, users[i]->uid);
        user_encodeRecord(users[i], out + 4);
    }
}

// Under cs: the same for the users of `uids` (sorted, without repeats, those
// that exist). Returns the number appended.
u32 appendImagesOf(std::vector<u8>& out, std::vector<u32>& uids)
{
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<user*> users;
    users.reserve(uids.size());
    for (u32 uid : uids)
        if (user* u = user_find(uid))
            users.push_back(u);
    const std::size_t at = out.size();
    out.resize(at + users.size() * IMAGE_SIZE);
    writeImages(out.data() + at, users.data(), users.size());
    return u32(users.size());
}

// ---- state ----

// Users queued for one entry. Records never move and are freed only by
// user_resetForTest, which the journal must be closed for.
struct batch {
    u64 gen;
    std::vector<user*> users;
};

struct entryRef {
    u64 gen;
    std::vector<u32> uids;  // of a records entry; empty for a checkpoint
};

struct dbState {
    u64 gen;
    u64 size;
    u32 crc;
};

// Changes waiting for the thread; everything here is guarded by cs.
struct {
    bool active = false;
    u64 gen = 0;                 // generation of changes marked now
    std::vector<user*> queued;   // users marked since the last flush
    std::vector<batch> beforeCut;  // taken by a cut, not yet written
} waiting;

// The file and what it holds; guarded by fileLock. Lock order: flushLock,
// cs, fileLock; never an earlier one while a later one is held.
std::mutex fileLock;
struct {
    std::string path;
    std::string dbPath;
    bool open = false;                  // between journal_open and journal_close
    appendFile* file = nullptr;
    dbState base{};                     // what the header continues
    u64 goodSize = 0;                   // end of the last whole entry
    std::vector<entryRef> entries;      // the entries after the header
    std::vector<dbState> checkpoints;   // of saves since the file began
    bool broken = true;                 // not to be appended to: rewrite first
    bool rotate = false;                // a save is in place: rewrite with rotateTo
    dbState rotateTo{};
    std::vector<u32> carry;             // users whose records a rewrite must hold
    bool reported = false;
    u32 reportedAt = 0;
} jf;

std::atomic<u64> bytesWritten{0};
std::atomic<u64> heldMicros{0};     // cs held by flushes, in all
std::atomic<u64> longestHold{0};    // the longest such hold
std::atomic<u64> fileSizeNow{0};
std::atomic<u64> compactionLimit{COMPACTION_MIN};
std::atomic<bool> compactionAsked{false};
std::atomic<u32> compactionAskedAt{0};

// The thread.
std::thread worker;
std::mutex wakeLock;
std::condition_variable wakeUp;
bool stopping = false;  // under wakeLock
bool woken = false;     // under wakeLock

void wake()
{
    std::lock_guard<std::mutex> g(wakeLock);
    woken = true;
    wakeUp.notify_one();
}

// Under fileLock. One line at most once a minute.
void reportFailure(const char* what, int err)
{
    const u32 now = sys_tick();
    if (jf.reported && sys_elapsed(now, jf.reportedAt) < REPORT_INTERVAL)
        return;
    jf.reported = true;
    jf.reportedAt = now;
    sys_printError("Journal:Error - Could not %s %s: %s; changes wait for the next save\n", what,
                   jf.path.c_str(), appendFile_errorText(err).c_str());
}

void noteSize()
{
    fileSizeNow = jf.file ? appendFile_size(jf.file) : 0;
}

// Under fileLock: appends `data` (whole entries) and syncs. A failure cuts
// the file back to its last whole entry; if even that fails, the file is
// rewritten before anything more is appended.
bool appendEntries(const std::vector<std::pair<const u8*, std::size_t>>& spans)
{
    if (!jf.file || jf.broken)
        return false;
    int err = 0;
    u64 bytes = 0;
    for (std::size_t i = 0; i < spans.size() && !err; ++i) {
        err = appendFile_write(jf.file, spans[i].first, spans[i].second);
        bytes += spans[i].second;
    }
    if (!err)
        err = appendFile_sync(jf.file);
    if (err) {
        reportFailure("write", err);
        if (appendFile_truncate(jf.file, jf.goodSize) != 0)
            jf.broken = true;
        noteSize();
        return false;
    }
    jf.goodSize = appendFile_size(jf.file);
    bytesWritten += bytes;
    noteSize();
    return true;
}

// Under fileLock: writes `path`.tmp with a header for `base` and `body`, and
// puts it in place of the journal. The new file becomes the one appended to.
bool rewriteFile(const dbState& base, const std::vector<u8>& body)
{
    const std::string temp = jf.path + ".tmp";
    int err = 0;
    appendFile* f = appendFile_create(temp.c_str(), &err);
    if (!f) {
        reportFailure("create", err);
        return false;
    }
    u8 head[HEADER_SIZE];
    writeHeader(head, base.gen, base.size, base.crc);
    err = appendFile_write(f, head, sizeof head);
    if (!err && !body.empty())
        err = appendFile_write(f, body.data(), body.size());
    if (!err)
        err = appendFile_sync(f);
    // The old file is closed first: Windows replaces no file held open.
    const bool hadFile = jf.file != nullptr;
    appendFile_close(jf.file);
    jf.file = nullptr;
    if (!err)
        err = appendFile_replace(temp.c_str(), jf.path.c_str());
    if (err) {
        appendFile_close(f);
        appendFile_remove(temp.c_str());
        reportFailure("write", err);
        int again = 0;
        if (hadFile)
            jf.file = appendFile_open(jf.path.c_str(), &again);  // as it was
        if (!jf.file)
            jf.broken = true;
        noteSize();
        return false;
    }
    jf.file = f;
    jf.base = base;
    jf.goodSize = appendFile_size(f);
    jf.broken = false;
    bytesWritten += HEADER_SIZE + body.size();
    compactionLimit = std::max(COMPACTION_MIN, base.size / 2);
    noteSize();
    return true;
}

// One flush or rewrite at a time, so that entries reach the file in the
// order their records were taken. Taken before cs.
std::mutex flushLock;

// Under flushLock: the rewrite after a save (or when the file cannot be
// appended to): the records of every user in entries of the new generation
// or later, as they are now, under a header for the save's contents.
// Returns true when the file can be appended to.
bool rewriteIfWanted()
{
    dbState to;
    std::vector<u32> uids;
    {
        std::lock_guard<std::mutex> g(fileLock);
        if (!jf.open)
            return false;
        if (!jf.rotate && !jf.broken)
            return true;
        to = jf.rotate ? jf.rotateTo : jf.base;
        uids = jf.carry;
        for (const entryRef& e : jf.entries)
            if (e.gen >= to.gen)
                uids.insert(uids.end(), e.uids.begin(), e.uids.end());
    }
    std::vector<u8> body(ENTRY_HEAD);
    u32 count;
    {
        sys_lockGuard held(cs);
        count = appendImagesOf(body, uids);
    }
    body.resize(body.size() + ENTRY_TAIL);
    sealEntry(body.data(), body.size(), to.gen, KIND_RECORDS, count);
    if (count == 0)
        body.clear();
    std::lock_guard<std::mutex> g(fileLock);
    if (jf.rotate && jf.rotateTo.gen != to.gen)
        return !jf.broken;  // a later save came in meanwhile: next turn
    if (!rewriteFile(to, body))
        return false;
    jf.rotate = false;
    jf.carry.clear();
    jf.entries.clear();
    if (count)
        jf.entries.push_back({to.gen, std::move(uids)});
    std::erase_if(jf.checkpoints, [&](const dbState& c) { return c.gen <= to.gen; });
    compactionAsked = false;
    return true;
}

// Puts users back in the queue after their entry could not be written.
void requeue(std::vector<batch>& batches)
{
    sys_lockGuard held(cs);
    if (!waiting.active)
        return;
    for (batch& b : batches)
        for (user* u : b.users)
            if (!u->journaled) {
                u->journaled = 1;
                waiting.queued.push_back(u);
            }
}

// Queued users' records are taken under cs, the entries sealed and
// written outside it. Entries of a generation before the file's are left
// out: server.db holds those changes already.
void flushNow()
{
    std::lock_guard<std::mutex> serial(flushLock);
    if (!rewriteIfWanted())
        return;  // the queue waits in memory until the file is usable
    std::vector<batch> batches;
    {
        sys_lockGuard held(cs);
        if (!waiting.active)
            return;
        batches = std::move(waiting.beforeCut);
        waiting.beforeCut.clear();
        if (!waiting.queued.empty()) {
            for (user* u : waiting.queued)
                u->journaled = 0;  // a change from now on queues the user again
            batches.push_back({waiting.gen, std::move(waiting.queued)});
            waiting.queued.clear();
        }
    }
    std::size_t total = 0;
    for (const batch& b : batches)
        total += ENTRY_HEAD + b.users.size() * IMAGE_SIZE + ENTRY_TAIL;
    std::vector<u8> data(total);  // its pages touched here, not under cs
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    for (const batch& b : batches) {
        starts.push_back(at);
        at += ENTRY_HEAD;
        // A slice of records at a time, so that `cs` is never held long.
        for (std::size_t from = 0; from < b.users.size(); from += IMAGES_PER_HOLD) {
            const std::size_t n = std::min(b.users.size() - from, IMAGES_PER_HOLD);
            sys_lockGuard held(cs);
            const u64 since = sys_micros();
            writeImages(&data[at], b.users.data() + from, n);
            const u64 took = sys_micros() - since;
            heldMicros += took;
            if (took > longestHold.load())
                longestHold = took;
            at += n * IMAGE_SIZE;
        }
        at += ENTRY_TAIL;
    }
    if (batches.empty())
        return;
    std::vector<entryRef> refs;
    std::vector<std::pair<const u8*, std::size_t>> spans;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const std::size_t len = ENTRY_HEAD + batches[i].users.size() * IMAGE_SIZE + ENTRY_TAIL;
        sealEntry(&data[starts[i]], len, batches[i].gen, KIND_RECORDS, u32(batches[i].users.size()));
    }
    {
        std::lock_guard<std::mutex> g(fileLock);
        for (std::size_t i = 0; i < batches.size(); ++i) {
            if (batches[i].gen < jf.base.gen || batches[i].users.empty())
                continue;
            const std::size_t len = ENTRY_HEAD + batches[i].users.size() * IMAGE_SIZE + ENTRY_TAIL;
            spans.emplace_back(&data[starts[i]], len);
            entryRef r{batches[i].gen, {}};
            r.uids.reserve(batches[i].users.size());
            for (const user* u : batches[i].users)
                r.uids.push_back(u->uid);
            refs.push_back(std::move(r));
        }
        if (spans.empty())
            return;
        jf.entries.reserve(jf.entries.size() + refs.size());
        if (appendEntries(spans)) {
            for (entryRef& r : refs)
                jf.entries.push_back(std::move(r));
            return;
        }
    }
    requeue(batches);
}

// Out of memory in the journal's own work: the changes of that flush wait
// for the next save. One line at most once a minute.
void reportNoMemory()
{
    static std::atomic<bool> once{false};
    static std::atomic<u32> at{0};
    const u32 now = sys_tick();
    if (once.exchange(true) && sys_elapsed(now, at.load()) < REPORT_INTERVAL)
        return;
    at = now;
    sys_printError("Journal:Error - Out of memory; changes wait for the next save\n");
}

void flushOrReport()
{
    try {
        flushNow();
    } catch (const std::exception&) {
        reportNoMemory();
    }
}

void rewriteOrReport()
{
    try {
        std::lock_guard<std::mutex> serial(flushLock);
        rewriteIfWanted();
    } catch (const std::exception&) {
        reportNoMemory();
    }
}

void run()
{
    sys_threadName("journal");
    for (;;) {
        bool last;
        {
            std::unique_lock<std::mutex> g(wakeLock);
            wakeUp.wait_for(g, std::chrono::milliseconds(FLUSH_PERIOD), [] { return woken || stopping; });
            woken = false;
            last = stopping;
        }
        flushOrReport();
        if (last) {
            rewriteOrReport();
            return;
        }
    }
}

// Start-up: applies the images of a scan to the registry. Returns the uids
// touched.
std::vector<u32> applyImages(const std::vector<journal_image>& images)
{
    std::vector<u32> touched;
    for (const journal_image& im : images) {
        user* u = user_find(im.uid);
        bool fresh = false;
        if (!u && im.uid != user_total) {
            sys_printError("Journal:Error - The journal names user %u of %u; the replay stops there\n", im.uid,
                           user_total);
            break;
        }
        if (!u) {
            u32 uid;
            u = user_add(&uid);
            if (!u) {
                sys_printError("Journal:Error - Out of memory replaying the journal at user %u\n", im.uid);
                break;
            }
            fresh = true;
        }
        user decoded = *u;
        user_decodeRecord(&decoded, im.record + 1, USER_RECORD_SIZE - 1);
        if (fresh) {
            std::memcpy(u->name, decoded.name, 16);
        } else if (std::memcmp(u->name, decoded.name, 16) != 0) {
            user_setName(u, decoded.name);
        }
        u->flags = u8(decoded.flags & ~USER_ONLINE);
        std::memcpy(u->passHash, decoded.passHash, 8);
        u->ip = decoded.ip;
        u->createTime = decoded.createTime;
        u->lastTime = decoded.lastTime;
        u->regStamp = decoded.regStamp;
        u->fashion = decoded.fashion;
        u->map = decoded.map;
        u->x = decoded.x;
        u->y = decoded.y;
        u->state = decoded.state;
        u->exp = decoded.exp;
        u->seq = decoded.seq;
        if (fresh)
            user_indexName(u);
        touched.push_back(im.uid);
    }
    return touched;
}

// Start-up: moves a journal that must not be applied out of the way, so it
// is neither lost nor applied later.
void setAside(const std::string& path, const std::string& why)
{
    const std::string aside = path + ".stale";
    int err = appendFile_rename(path.c_str(), aside.c_str());
    if (err)
        sys_printError("Journal:Error - %s %s; not applied, and it could not be moved aside: %s\n",
                       path.c_str(), why.c_str(), appendFile_errorText(err).c_str());
    else
        sys_printError("Journal:Error - %s %s; not applied, moved aside to %s\n", path.c_str(),
                       why.c_str(), aside.c_str());
}

}  // namespace

u32 journal_crc32c(u32 crc, const void* data, std::size_t len)
{
    const u8* p = static_cast<const u8*>(data);
    crc = ~crc;
    while (len >= 8) {
        const u32 lo = le32_read(p) ^ crc;
        const u32 hi = le32_read(p + 4);
        crc = CRC.t[7][lo & 0xFF] ^ CRC.t[6][(lo >> 8) & 0xFF] ^ CRC.t[5][(lo >> 16) & 0xFF] ^ CRC.t[4][lo >> 24] ^
              CRC.t[3][hi & 0xFF] ^ CRC.t[2][(hi >> 8) & 0xFF] ^ CRC.t[1][(hi >> 16) & 0xFF] ^ CRC.t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc >> 8) ^ CRC.t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

bool journal_fileChecksum(const char* path, u64* size, u32* crc)
{
    *size = 0;
    *crc = 0;
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return errno == ENOENT;  // no file: nothing, as the load sees it
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[1 << 20]);
    if (!block) {
        std::fclose(f);
        return false;
    }
    std::size_t got;
    while ((got = std::fread(block.get(), 1, 1 << 20, f)) > 0) {
        *crc = journal_crc32c(*crc, block.get(), got);
        *size += got;
    }
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

journal_scan journal_scanFile(const char* path, u64 dbSize, u32 dbCrc)
{
    journal_scan s;
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return s;
    s.exists = true;
    std::vector<u8> raw;
    u8 block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        raw.insert(raw.end(), block, block + got);
    const bool readError = std::ferror(f);
    std::fclose(f);
    s.fileSize = raw.size();
    if (raw.empty() && !readError) {
        s.exists = false;  // nothing in it: as good as none
        return s;
    }
    if (readError) {
        s.problem = "could not be read";
        return s;
    }
    if (raw.size() < HEADER_SIZE || std::memcmp(raw.data(), HEADER_MAGIC, 4) != 0 ||
        journal_crc32c(0, raw.data(), 28) != le32_read(&raw[28])) {
        s.problem = "has no valid journal header";
        return s;
    }
    if (le16_read(&raw[4]) != FORMAT_VERSION || le16_read(&raw[6]) != HEADER_SIZE) {
        s.problem = "is of an unknown format version";
        return s;
    }
    s.valid = true;
    struct found {
        std::size_t at;
        u64 gen;
        u8 kind;
        u32 count;
    };
    std::vector<found> entries;
    std::vector<dbState> bases{{le64_read(&raw[8]), le64_read(&raw[16]), le32_read(&raw[24])}};
    s.lastGeneration = bases[0].gen;
    std::size_t at = HEADER_SIZE;
    while (raw.size() - at >= ENTRY_HEAD + ENTRY_TAIL) {
        const u8* h = &raw[at];
        const u64 payload = le32_read(h + 4);
        const u8 kind = h[16];
        const u32 count = le32_read(h + 20);
        if (std::memcmp(h, ENTRY_MAGIC, 4) != 0 || payload > raw.size() - at - ENTRY_HEAD - ENTRY_TAIL)
            break;
        const bool shaped = (kind == KIND_RECORDS && payload == u64(count) * IMAGE_SIZE) ||
                            (kind == KIND_CHECKPOINT && count == 1 && payload == CHECKPOINT_PAYLOAD);
        if (!shaped || journal_crc32c(0, h, ENTRY_HEAD + payload) != le32_read(h + ENTRY_HEAD + payload))
            break;
        const u64 gen = le64_read(h + 8);
        s.lastGeneration = std::max(s.lastGeneration, gen);
        entries.push_back({at, gen, kind, count});
        if (kind == KIND_CHECKPOINT)
            bases.push_back({gen, le64_read(h + ENTRY_HEAD), le32_read(h + ENTRY_HEAD + 8)});
        at += ENTRY_HEAD + payload + ENTRY_TAIL;
    }
    s.bytesKept = at;
    s.entries = int(entries.size());
    s.checkpoints = int(bases.size() - 1);
    u64 from = 0;
    for (const dbState& b : bases)
        if (b.size == dbSize && b.crc == dbCrc && (!s.belongs || b.gen > from)) {
            s.belongs = true;
            from = b.gen;
        }
    if (!s.belongs) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "continues a server.db of %llu bytes with CRC %08X, not this one (%llu bytes, CRC %08X)",
                      static_cast<unsigned long long>(bases[0].size), bases[0].crc,
                      static_cast<unsigned long long>(dbSize), dbCrc);
        s.problem = buf;
        return s;
    }
    for (const found& e : entries) {
        if (e.kind != KIND_RECORDS || e.gen < from)
            continue;
        ++s.entriesApplied;
        const u8* p = &raw[e.at + ENTRY_HEAD];
        const std::size_t first = s.images.size();
        for (u32 i = 0; i < e.count; ++i, p += IMAGE_SIZE) {
            journal_image im;
            im.uid = le32_read(p);
            std::memcpy(im.record, p + 4, USER_RECORD_SIZE);
            s.images.push_back(im);
        }
        // The records of one entry were taken at one moment; in uid order,
        // a user added in it comes after those before it.
        std::sort(s.images.begin() + std::ptrdiff_t(first), s.images.end(),
                  [](const journal_image& a, const journal_image& b) { return a.uid < b.uid; });
    }
    return s;
}

void journal_mark(user* u)
{
    user_markDirty();
    if (!waiting.active || u->journaled)
        return;
    try {
        waiting.queued.push_back(u);
        u->journaled = 1;
    } catch (const std::exception&) {
        // No memory for the queue: the autosave takes this change.
    }
}

// The file a save to `path` writes, symbolic links followed.
static std::string resolved(const std::string& path)
{
    std::string target;
    return sys_fileResolve(path, target) == 0 ? target : path;
}

static bool openJournal(const char* path, const char* dbName);

bool journal_open(const char* path, const char* dbName)
{
    try {
        return openJournal(path, dbName);
    } catch (const std::exception&) {
        sys_printError("Journal:Error - Out of memory opening %s; the journal is off\n", path);
        return false;
    }
}

static bool openJournal(const char* path, const char* dbName)
{
    const std::string db = resolved(dbName ? dbName : user_storePath());
    const char* dbPath = db.c_str();
    u64 dbSize;
    u32 dbCrc;
    if (!journal_fileChecksum(dbPath, &dbSize, &dbCrc)) {
        sys_printError("Journal:Error - %s could not be read; the journal is off\n", dbPath);
        return false;
    }
    if ((dbSize + USER_RECORD_SIZE - 1) / USER_RECORD_SIZE != user_total) {
        sys_printError("Journal:Error - %s was not loaded completely; the journal is off\n", dbPath);
        return false;
    }
    const journal_scan s = journal_scanFile(path, dbSize, dbCrc);
    std::vector<u32> touched;
    if (s.belongs) {
        touched = applyImages(s.images);
        if (!touched.empty())
            user_markDirty();
        if (s.bytesKept < s.fileSize)
            sys_printError("Journal:Warning - %s: a torn or corrupt entry at byte %llu and the %llu bytes after it "
                           "cut off; entries kept: %d\n",
                           path, static_cast<unsigned long long>(s.bytesKept),
                           static_cast<unsigned long long>(s.fileSize - s.bytesKept), s.entries);
        else if (s.entriesApplied > 0)
            sys_printError("Journal: %d entr%s (%zu record%s) replayed on top of %s\n", s.entriesApplied,
                           s.entriesApplied == 1 ? "y" : "ies", s.images.size(), s.images.size() == 1 ? "" : "s", dbPath);
    } else if (s.exists) {
        setAside(path, s.problem);
    }
    // A generation above every one the old file names, so that nothing in
    // it can be taken for part of the new one.
    const u64 gen = (s.valid ? s.lastGeneration : 0) + 1;
    {
        std::lock_guard<std::mutex> g(fileLock);
        jf.open = true;
        jf.path = path;
        jf.dbPath = db;
        jf.entries.clear();
        jf.checkpoints.clear();
        jf.carry = std::move(touched);
        jf.base = {gen, dbSize, dbCrc};
        jf.rotate = false;
        jf.broken = true;  // the fresh file is written first
        jf.reported = false;
    }
    {
        sys_lockGuard held(cs);
        waiting.active = true;
        waiting.gen = gen;
        waiting.queued.clear();
        waiting.beforeCut.clear();
    }
    bool ok;
    {
        std::lock_guard<std::mutex> serial(flushLock);
        ok = rewriteIfWanted();
    }
    {
        std::lock_guard<std::mutex> g(wakeLock);
        stopping = false;
        woken = false;
    }
    worker = std::thread(run);
    return ok;
}

void journal_close()
{
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(wakeLock);
        stopping = true;
        wakeUp.notify_one();
    }
    worker.join();
    {
        sys_lockGuard held(cs);
        waiting.active = false;
        for (user* u : waiting.queued)
            u->journaled = 0;
        waiting.queued.clear();
        waiting.beforeCut.clear();
    }
    std::lock_guard<std::mutex> g(fileLock);
    appendFile_close(jf.file);
    jf.file = nullptr;
    jf.open = false;
    jf.broken = true;
    jf.rotate = false;
    noteSize();
}

void journal_flush() { flushOrReport(); }

u64 journal_cut(const char* dbPath)
{
    if (!waiting.active)
        return 0;
    {
        std::lock_guard<std::mutex> g(fileLock);
        if (jf.dbPath != dbPath && jf.dbPath != resolved(dbPath))
            return 0;
    }
    if (!waiting.queued.empty()) {
        for (user* u : waiting.queued)
            u->journaled = 0;
        waiting.beforeCut.push_back({waiting.gen, std::move(waiting.queued)});
        waiting.queued.clear();
    }
    return ++waiting.gen;
}

void journal_checkpoint(u64 generation, u64 size, u32 crc)
{
    if (generation == 0)
        return;
    const dbState cp{generation, size, crc};
    std::lock_guard<std::mutex> g(fileLock);
    jf.checkpoints.push_back(cp);
    std::vector<u8> entry(ENTRY_HEAD + CHECKPOINT_PAYLOAD);
    le64_write(&entry[ENTRY_HEAD], cp.size);
    le32_write(&entry[ENTRY_HEAD + 8], cp.crc);
    le32_write(&entry[ENTRY_HEAD + 12], 0);
    entry.resize(entry.size() + ENTRY_TAIL);
    sealEntry(entry.data(), entry.size(), generation, KIND_CHECKPOINT, 1);
    if (appendEntries({{entry.data(), entry.size()}}))
        jf.entries.push_back({generation, {}});
}

void journal_saved(u64 generation)
{
    if (generation == 0)
        return;
    {
        std::lock_guard<std::mutex> g(fileLock);
        if (generation <= jf.base.gen || (jf.rotate && generation <= jf.rotateTo.gen))
            return;
        auto cp = std::find_if(jf.checkpoints.begin(), jf.checkpoints.end(),
                               [&](const dbState& c) { return c.gen == generation; });
        dbState to{generation, 0, 0};
        if (cp != jf.checkpoints.end())
            to = *cp;
        else if (!journal_fileChecksum(jf.dbPath.c_str(), &to.size, &to.crc))
            return;
        jf.rotate = true;
        jf.rotateTo = to;
    }
    // Rewritten at once, so that a save leaves the journal settled; by the
    // thread should the caller hold cs while the thread waits for it.
    std::unique_lock<std::mutex> serial(flushLock, std::try_to_lock);
    for (int i = 0; i < 500 && !serial.owns_lock(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        serial.try_lock();
    }
    if (!serial.owns_lock()) {
        wake();
        return;
    }
    try {
        rewriteIfWanted();
    } catch (const std::exception&) {
        reportNoMemory();
    }
}

bool journal_compactionDue(u32 now)
{
    if (fileSizeNow.load() <= compactionLimit.load())
        return false;
    if (compactionAsked.load() && sys_elapsed(now, compactionAskedAt.load()) < COMPACTION_RETRY)
        return false;
    compactionAsked = true;
    compactionAskedAt = now;
    return true;
}

u64 journal_bytesWritten() { return bytesWritten.load(); }

u64 journal_heldMicros(u64* longest)
{
    if (longest)
        *longest = longestHold.exchange(0);
    return heldMicros.load();
}

u64 journal_fileSize() { return fileSizeNow.load(); }

