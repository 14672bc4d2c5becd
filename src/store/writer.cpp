// The store's writer: one thread (a worker) that owns every file of the
// store. It appends and syncs the journal, rewrites and compacts it, and
// writes every save of server.db; the console's save, the autosave, the exit
// save and compaction are all requests to it.
//
// Marks. A change is marked under `cs` (journal_mark): the user's 81-byte
// record is copied, with its uid, into the queue under the queue's own mutex.
// A user is given one slot per flush (its `storeSlot`, good while the slot
// holds its uid), so a user who moves a hundred times between two flushes
// costs one image, overwritten in place. The queue is a list of fixed chunks laid out as an
// entry's payload, so the writer writes them as they are. Nothing done under
// `cs` waits for the writer or for a disk.
//
// Flushes. Within 200 ms of the first mark the writer takes the queue (a swap
// under the queue's mutex) and appends it as one entry, synced (group
// commit). It remembers, per uid, the generation of its latest image: what a
// rewrite of the journal must hold.
//
// Saves. A save takes its records a block at a time under `cs`; before the
// first block it cuts the queue (the images queued so far, of the old
// generation, are appended first), then appends a checkpoint for the new
// contents before they are renamed over server.db, so a crash at any moment
// leaves a journal that continues the file in place. Once the save is in
// place the journal is rewritten: a header for the new contents and the
// current records of those changed since the cut.
//
// Compaction. Whenever the journal is more than twice what its live images
// need (plus a floor), it is rewritten the same way, in place, without a
// save: it stays bounded while saves fail. Past a larger limit the writer
// asks for a full save, once a minute at most.
//
// Lock order (docs/architecture.md): `cs`, then the queue's mutex, then the
// worker's own. The writer takes `cs` only with no other lock held, and does
// its I/O with no lock held at all; its lines to standard error are queued
// (core/output.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "core/worker.h"
#include "platform/appendfile.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/system.h"
#include "core/config.h"
#include "core/owner.h"
#include "core/metrics.h"
#include "core/output.h"
#include "store/database.h"
#include "store/journal.h"

namespace {

constexpr std::size_t IMAGE_SIZE = JOURNAL_IMAGE_SIZE;
constexpr std::size_t ENTRY_HEAD = JOURNAL_ENTRY_HEAD;
constexpr std::size_t ENTRY_TAIL = JOURNAL_ENTRY_TAIL;
constexpr std::size_t CHUNK_IMAGES = 768;  // 65,280 bytes a chunk
constexpr std::size_t CHUNK_BYTES = CHUNK_IMAGES * IMAGE_SIZE;
constexpr std::size_t SPARE_CHUNKS = 64;
constexpr std::size_t IMAGES_PER_HOLD = 2048;  // records copied by one job on the owner
constexpr u32 AUTOSAVE_DELAY = 60000;          // ms after the first unsaved change
constexpr int FLUSH_PERIOD = 200;              // ms from a first mark to its flush
constexpr u32 REPORT_INTERVAL = 60000;         // ms between two failure lines
constexpr u32 COMPACTION_RETRY = 60000;        // ms before asking for a save again
constexpr u64 COMPACTION_MIN = u64(8) << 20;   // bytes past which a save is asked for
constexpr u64 COMPACTION_FLOOR = u64(4) << 20; // slack before an in-place compaction
constexpr int STOP_WAIT = 600000;              // ms a stop waits for a save in hand

worker& writer = *new worker;

// ---- unsaved changes ----

// `changes` counts every change, so a save can tell whether one came in
// while it was writing.
std::atomic<u32> changes{0};
std::atomic<bool> dirty{false};
std::atomic<u32> dirtySince{0};

// ---- the queue ----

using chunkPtr = std::unique_ptr<u8[]>;

struct queueState {
    std::mutex lock;
    bool active = false;  // the journal is open
    u64 gen = 0;          // generation of images queued now
    std::vector<chunkPtr> chunks;
    std::size_t count = 0;
    std::vector<chunkPtr> spare;
};
queueState& q = *new queueState;

struct batch {
    std::vector<chunkPtr> chunks;
    std::size_t count = 0;
    u64 gen = 0;
};

u8* slotAt(std::vector<chunkPtr>& chunks, std::size_t i)
{
    return &chunks[i / CHUNK_IMAGES][(i % CHUNK_IMAGES) * IMAGE_SIZE];
}

// Under q.lock: what is queued, leaving the queue empty. A cut starts the
// next generation.
batch takeLocked(bool cut)
{
    batch b;
    b.chunks.swap(q.chunks);
    b.count = q.count;
    b.gen = q.gen;
    q.count = 0;
    if (cut)
        ++q.gen;
    return b;
}

batch take()
{
    std::lock_guard<std::mutex> g(q.lock);
    return takeLocked(false);
}

void recycle(batch& b)
{
    std::lock_guard<std::mutex> g(q.lock);
    for (chunkPtr& c : b.chunks)
        if (q.spare.size() < SPARE_CHUNKS)
            q.spare.push_back(std::move(c));
    b.chunks.clear();
    b.count = 0;
}

// ---- the writer's own state: touched on its thread only (and by
// journal_open and journal_close while it is stopped) ----

struct dbState {
    u64 gen = 0;
    u64 size = 0;
    u32 crc = 0;
};

struct {
    bool open = false;
    std::string path;     // the journal's file, links followed
    std::string shown;    // its name as given, for lines
    std::string dbPath;   // the server.db it continues, links followed
    appendFile* file = nullptr;
    dbState dbNow;        // what server.db holds
    u64 goodSize = 0;     // end of the last whole entry
    bool behind = false;  // the file lacks images: a rewrite catches up first
    std::vector<u64> changed;  // per uid, the generation of its latest image (0: none)
    u64 live = 0;              // uids whose latest image is of dbNow.gen or later
    bool reported = false;
    u32 reportedAt = 0;
} jf;

std::atomic<bool> refused{false};  // the journal could not be read: saves refused
std::string refusedWhy;             // written while the writer is stopped

std::atomic<bool> autosaveOn{false};  // between journal_open and journal_close
std::atomic<bool> ownSavesHeld{false};  // a test asks for every save itself
std::atomic<bool> backgroundQueued{false};
std::mutex holdLock;
std::condition_variable holdChanged;
bool holdBackground = false;  // under holdLock
std::function<void()> parked;  // a background save asked for while held; under holdLock
bool holdLines = false;       // under holdLock
bool inLine = false;          // under holdLock: the writer waits at a held line
bool holdSyncs = false;       // under holdLock
bool inSync = false;          // under holdLock: the writer waits at a held sync
std::atomic<int> failWrites{0};
std::atomic<u64> compactionFloor{COMPACTION_FLOOR};
void (*atCheckpoint)() = nullptr;  // test hook

std::atomic<u64> bytesWritten{0};
std::atomic<u64> heldMicros{0};
std::atomic<u64> longestHold{0};
std::atomic<u64> fileSizeNow{0};
std::atomic<u64> compactionLimit{COMPACTION_MIN};
std::atomic<bool> compactionAsked{false};
std::atomic<u32> compactionAskedAt{0};

// ---- lines ----

// A failure line of the writer, to standard error through the operator's
// queue (core/output.h), which never waits: a standard error nobody reads
// holds up nobody.
void line(const std::string& text)
{
    {
        std::unique_lock<std::mutex> g(holdLock);
        inLine = true;
        holdChanged.notify_all();
        holdChanged.wait(g, [] { return !holdLines; });
        inLine = false;
    }
    sys_printError("%s", text.c_str());
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// One journal failure line a minute at most.
void journalFailure(const char* what, int err)
{
    const u32 now = sys_tick();
    if (jf.reported && sys_elapsed(now, jf.reportedAt) < REPORT_INTERVAL)
        return;
    jf.reported = true;
    jf.reportedAt = now;
    line(format("Journal:Error - Could not %s %s: %s; changes wait for the next save\n", what, jf.shown.c_str(),
                appendFile_errorText(err).c_str()));
}

void reportNoMemory()
{
    const u32 now = sys_tick();
    static u32 at = 0;
    static bool once = false;
    if (once && sys_elapsed(now, at) < REPORT_INTERVAL)
        return;
    once = true;
    at = now;
    line("Journal:Error - Out of memory; changes wait for the next save\n");
}

void noteSize() { fileSizeNow = jf.file ? appendFile_size(jf.file) : 0; }

// ---- the journal's file ----

using spans = std::vector<std::pair<const u8*, std::size_t>>;

int writeAll(appendFile* f, const spans& parts, u64& bytes)
{
    if (const int err = failWrites.load())
        return err;
    for (const auto& p : parts) {
        if (const int err = appendFile_write(f, p.first, p.second))
            return err;
        bytes += p.second;
    }
    {
        std::unique_lock<std::mutex> g(holdLock);
        inSync = true;
        holdChanged.notify_all();
        holdChanged.wait(g, [] { return !holdSyncs; });
        inSync = false;
    }
    return appendFile_sync(f);
}

// Appends whole entries and syncs. A failure cuts the file back to its last
// whole entry and leaves it behind: a rewrite comes before the next append.
bool append(const spans& parts)
{
    if (!jf.file || jf.behind)
        return false;
    u64 bytes = 0;
    const int err = writeAll(jf.file, parts, bytes);
    if (err) {
        journalFailure("write", err);
        appendFile_truncate(jf.file, jf.goodSize);
        jf.behind = true;
        noteSize();
        return false;
    }
    jf.goodSize = appendFile_size(jf.file);
    bytesWritten += bytes;
    noteSize();
    return true;
}

void noteChanged(u32 uid, u64 gen)
{
    if (uid >= jf.changed.size())
        jf.changed.resize(std::size_t(uid) + 1, 0);
    const u64 old = jf.changed[uid];
    if ((old == 0 || old < jf.dbNow.gen) && gen >= jf.dbNow.gen)
        ++jf.live;
    jf.changed[uid] = gen;
}

void countLive()
{
    jf.live = 0;
    for (u64 g : jf.changed)
        if (g != 0 && g >= jf.dbNow.gen)
            ++jf.live;
}

// Writes the journal afresh through `path`.tmp (created exclusively, owner
// only): a header for what server.db holds now and, as one entry, the
// current records of every account changed since. The new file is the one
// appended to from then on.
bool rewrite()
{
    std::vector<u32> uids;
    std::vector<u8> body;
    try {
        for (std::size_t uid = 0; uid < jf.changed.size(); ++uid)
            if (jf.changed[uid] != 0 && jf.changed[uid] >= jf.dbNow.gen)
                uids.push_back(u32(uid));
        body.resize(ENTRY_HEAD + uids.size() * IMAGE_SIZE + ENTRY_TAIL);
    } catch (const std::bad_alloc&) {
        reportNoMemory();
        return false;
    }
    std::size_t count = 0;
    for (std::size_t from = 0; from < uids.size(); from += IMAGES_PER_HOLD) {
        const std::size_t end = std::min(uids.size(), from + IMAGES_PER_HOLD);
        const u64 took = world_run([&] {
            const u64 since = sys_micros();
            for (std::size_t i = from; i < end; ++i)
                if (const user* u = user_find(uids[i])) {
                    u8* at = &body[ENTRY_HEAD + count++ * IMAGE_SIZE];
                    le32_write(at, u->uid);
                    user_encodeRecord(u, at + 4);
                }
            return sys_micros() - since;
        });
        heldMicros += took;
        if (took > longestHold.load())
            longestHold = took;
    }
    body.resize(ENTRY_HEAD + count * IMAGE_SIZE + ENTRY_TAIL);
    journal_sealEntry(body.data(), body.size(), jf.dbNow.gen, JOURNAL_KIND_RECORDS, u32(count));
    u8 head[JOURNAL_HEADER_SIZE];
    journal_writeHeader(head, jf.dbNow.gen, jf.dbNow.size, jf.dbNow.crc);

    const std::string temp = jf.path + ".tmp";
    int err = 0;
    appendFile* f = appendFile_create(temp.c_str(), &err);
    if (!f) {
        journalFailure("create", err);
        return false;
    }
    spans parts{{head, sizeof head}};
    if (count)
        parts.emplace_back(body.data(), body.size());
    u64 bytes = 0;
    err = writeAll(f, parts, bytes);
    // The old file is closed first: Windows replaces no file held open.
    const bool hadFile = jf.file != nullptr;
    appendFile_close(jf.file);
    jf.file = nullptr;
    if (!err)
        err = appendFile_replace(temp.c_str(), jf.path.c_str());
    if (err) {
        appendFile_close(f);
        appendFile_remove(temp.c_str());
        journalFailure("write", err);
        int again = 0;
        if (hadFile)
            jf.file = appendFile_openExisting(jf.path.c_str(), true, &again);  // as it was
        if (!jf.file)
            jf.behind = true;
        else
            jf.goodSize = appendFile_size(jf.file);
        noteSize();
        return false;
    }
    jf.file = f;
    jf.goodSize = appendFile_size(f);
    jf.behind = false;
    bytesWritten += bytes;
    compactionLimit = std::max(COMPACTION_MIN, jf.dbNow.size / 2);
    compactionAsked = false;
    noteSize();
    return true;
}

// Appends a batch as one entry.
void writeBatch(batch& b)
{
    if (b.count == 0 || !jf.open)
        return;
    try {
        for (std::size_t i = 0; i < b.count; ++i)
            noteChanged(le32_read(slotAt(b.chunks, i)), b.gen);
    } catch (const std::bad_alloc&) {
        reportNoMemory();
        return;
    }
    if (jf.behind || !jf.file) {
        rewrite();  // the images of this batch too, as they are now
        return;
    }
    u8 head[ENTRY_HEAD];
    const std::size_t payload = b.count * IMAGE_SIZE;
    journal_entryHead(head, b.gen, JOURNAL_KIND_RECORDS, u32(b.count), payload);
    u32 crc = journal_crc32c(0, head, sizeof head);
    spans parts{{head, sizeof head}};
    for (std::size_t left = payload, i = 0; left > 0; ++i) {
        const std::size_t n = std::min(left, CHUNK_BYTES);
        crc = journal_crc32c(crc, b.chunks[i].get(), n);
        parts.emplace_back(b.chunks[i].get(), n);
        left -= n;
    }
    u8 tail[ENTRY_TAIL];
    le32_write(tail, crc);
    parts.emplace_back(tail, sizeof tail);
    append(parts);
}

// A full save is asked for past the larger limit; a compaction in place
// whenever the file is more than twice what its live images need.
void compactIfBloated()
{
    if (!jf.file || jf.behind)
        return;
    const u64 need = JOURNAL_HEADER_SIZE + ENTRY_HEAD + jf.live * IMAGE_SIZE + ENTRY_TAIL;
    if (appendFile_size(jf.file) > 2 * need + compactionFloor.load())
        rewrite();
}

void flushNow()
{
    batch b = take();
    writeBatch(b);
    recycle(b);
    if (jf.open && jf.behind)
        rewrite();
    compactIfBloated();
}

// ---- saves ----

void reportSaveFailure(int err)
{
    const std::string reason = database_loadIncomplete() ? std::string("it was not read completely at start-up")
                               : refused.load()          ? refusedWhy
                                                         : sys_fileErrorText(err);
    sys_print("UserSave:Error - Could not save server.db: %s\n", reason.c_str());
    dirtySince = sys_tick();  // the next autosave a full delay later
}

struct cutState {
    bool ours = false;  // the save writes the server.db the journal continues
    u32 before = 0;
    batch old;
    u64 gen = 0;
};

// On the world's owner, just before the first block of records is copied.
void atCut(void* arg)
{
    cutState& c = *static_cast<cutState*>(arg);
    c.before = changes.load();
    if (c.ours) {
        std::lock_guard<std::mutex> g(q.lock);
        c.old = takeLocked(true);
        c.gen = q.gen;
    }
}

bool saveNow(const std::string& path)
{
    if (database_loadIncomplete() || refused.load()) {
        metrics_saveDone(false, 0);
        reportSaveFailure(0);
        return false;
    }
    flushNow();
    cutState c;
    c.ours = jf.open && (path == jf.dbPath);
    dbState written;
    bool oldWritten = false;
    const u64 start = sys_micros();
    const int err = sys_fileReplace(path, [&](sys_file& f) {
        u64 size = 0;
        u32 crc = 0;
        int e = database_writeRecords(f, size, crc, atCut, &c);
        if (e || !c.ours)
            return e;
        // Before the rename, so that the journal continues either file. A
        // journal that is behind already (its disk full, say) holds no
        // promise to keep: the save goes on and rewrites it after.
        writeBatch(c.old);
        oldWritten = true;
        const bool intact = jf.file && !jf.behind;
        written = {c.gen, size, crc};
        const std::vector<u8> cp = journal_checkpointEntry(c.gen, size, crc);
        if (intact && !append({{cp.data(), cp.size()}}))
            return EIO;  // a journal that would not continue the new file: keep the old one
        if (atCheckpoint)
            atCheckpoint();
        return 0;
    });
    if (c.ours && !oldWritten)
        writeBatch(c.old);
    recycle(c.old);
    metrics_saveDone(!err, sys_micros() - start);
    if (err) {
        reportSaveFailure(err);
        return false;
    }
    if (c.ours) {
        jf.dbNow = written;
        countLive();
        rewrite();
    }
    world_run([&] {
        if (changes.load() == c.before) {
            dirty = false;
        } else {
            dirtySince = sys_tick();
            dirty = true;
        }
    });
    return true;
}

// ---- the writer's turns ----

void schedule()
{
    bool queued;
    {
        std::lock_guard<std::mutex> g(q.lock);
        queued = q.count > 0;
    }
    if (queued) {
        worker_kickAfter(writer, FLUSH_PERIOD);
    } else if (dirty.load()) {
        const u32 since = sys_elapsed(sys_tick(), dirtySince.load());
        worker_kickAfter(writer, since > AUTOSAVE_DELAY ? 1 : int(AUTOSAVE_DELAY - since) + 1);
    }
}

void onKick()
{
    flushNow();
    const u32 now = sys_tick();
    if (autosaveOn.load() && !ownSavesHeld.load() && (user_saveDue(now, AUTOSAVE_DELAY) || journal_compactionDue(now)))
        saveNow(user_storePath());
    schedule();
}

void ensureWriter() { worker_start(writer, "store", onKick); }

// Runs `job` on the writer and waits for its answer. Never on the running
// loop; the world's owner (start-up, the exit, tests) runs the writer's jobs
// for the world while it waits.
bool onWriter(const std::function<bool()>& job, const char* caller = __builtin_FUNCTION())
{
    world_assertNotLoop(caller);
    if (worker_isSelf(writer))
        return job();
    ensureWriter();
    std::promise<bool> done;
    std::future<bool> answer = done.get_future();
    if (!worker_post(writer, [&] {
            try {
                done.set_value(job());
            } catch (const std::exception&) {
                reportNoMemory();
                done.set_value(false);
            }
            world_nudge();
        }))
        return false;
    if (world_isOwner())
        world_waitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
}

std::string resolved(const std::string& path)
{
    std::string target;
    return sys_fileResolve(path, target) == 0 ? target : path;
}

// ---- start-up ----

// Applies the images of a scan to the registry; false when memory ran out.
// `gap` is set when an image names a user beyond the next new one.
bool applyImages(const std::vector<journal_image>& images, u64 gen, bool& gap)
{
    for (const journal_image& im : images) {
        user* u = user_find(im.uid);
        bool fresh = false;
        if (!u && im.uid != user_total) {
            sys_printError("Journal:Error - The journal names user %u of %u; the replay stops there\n", im.uid,
                         user_total);
            gap = true;
            return true;
        }
        if (!u) {
            u32 uid;
            u = user_add(&uid);
            if (!u) {
                sys_printError("Journal:Error - Out of memory replaying the journal at user %u\n", im.uid);
                return false;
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
        noteChanged(im.uid, gen);
    }
    return true;
}

// A journal that cannot be used is left as it is; saves are refused, so
// that what it holds is never replaced by a save without it.
bool refuse(const std::string& problem)
{
    sys_printError("Journal:Error - %s %s; it is left as it is, and saves are refused\n", jf.shown.c_str(),
                 problem.c_str());
    refusedWhy = jf.shown + " " + problem + " at start-up";
    refused = true;
    return false;
}

// Copies the journal as it was to a name of its own, before anything
// rewrites it. Returns the copy's name, or "" on failure (with the line).
std::string copyAside(appendFile* from)
{
    const std::string name = journal_freeName(jf.path, ".corrupt-" + journal_stamp());
    int err = 0;
    appendFile* to = appendFile_create(name.c_str(), &err);
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[1 << 20]);
    if (to && !block)
        err = ENOMEM;
    for (u64 at = 0; to && !err;) {
        std::size_t got = 0;
        err = appendFile_readAt(from, at, block.get(), 1 << 20, &got);
        if (err || got == 0)
            break;
        err = appendFile_write(to, block.get(), got);
        at += got;
    }
    if (to && !err)
        err = appendFile_sync(to);
    appendFile_close(to);
    if (err) {
        appendFile_remove(name.c_str());
        sys_printError("Journal:Error - Could not copy %s aside to %s: %s\n", jf.shown.c_str(), name.c_str(),
                     appendFile_errorText(err).c_str());
        return "";
    }
    return name;
}

void setAside(const std::string& why)
{
    std::string aside;
    int err = EEXIST;
    for (int tries = 0; tries < 100 && err == EEXIST; ++tries) {
        aside = journal_freeName(jf.path, ".stale");
        err = appendFile_renameNew(jf.path.c_str(), aside.c_str());
    }
    if (err)
        sys_printError("Journal:Error - %s %s; not applied, and it could not be moved aside: %s\n",
                     jf.shown.c_str(), why.c_str(), appendFile_errorText(err).c_str());
    else
        sys_printError("Journal:Error - %s %s; not applied, moved aside to %s\n", jf.shown.c_str(), why.c_str(),
                     (aside.size() > jf.path.size() ? jf.shown + aside.substr(jf.path.size()) : aside).c_str());
}

bool openJournal(const std::string& db)
{
    u64 dbSize;
    u32 dbCrc;
    if (!journal_fileChecksum(db.c_str(), &dbSize, &dbCrc)) {
        sys_printError("Journal:Error - %s could not be read; the journal is off\n", db.c_str());
        return false;
    }
    if (database_loadIncomplete() || (dbSize + USER_RECORD_SIZE - 1) / USER_RECORD_SIZE != user_total) {
        sys_printError("Journal:Error - %s was not loaded completely; the journal is off\n", db.c_str());
        return false;
    }
    int err = 0;
    appendFile* f = appendFile_openExisting(jf.path.c_str(), true, &err);
    if (!f && err != ENOENT)
        return refuse("could not be read: " + appendFile_errorText(err));
    journal_scan s;
    if (f) {
        journal_progress progress = journal_progressStart("Journal: replaying");
        s = journal_scanOpen(f, dbSize, dbCrc, &progress);
        if (!s.readable || s.outOfMemory) {
            appendFile_close(f);
            return refuse(s.problem);
        }
    }
    jf.changed.clear();
    jf.live = 0;
    jf.dbNow = {s.valid ? s.lastGeneration + 1 : 1, dbSize, dbCrc};
    bool gap = false;
    if (s.belongs) {
        jf.dbNow.gen = s.from;
        if (!applyImages(s.images, s.from, gap)) {
            appendFile_close(f);
            return refuse("could not be replayed: out of memory");
        }
        if (!s.images.empty())
            user_markDirty();
        if (s.damaged > 0)
            std::fprintf(stderr,
                         "Journal:Warning - %s: damaged bytes at %llu skipped (%d stretch%s); the whole entries "
                         "after them are kept; entries kept: %d\n",
                         jf.shown.c_str(), static_cast<unsigned long long>(s.firstDamage), s.damaged,
                         s.damaged == 1 ? "" : "es", s.entries);
        if (s.bytesKept < s.fileSize)
            std::fprintf(stderr,
                         "Journal:Warning - %s: a torn or corrupt entry at byte %llu and the %llu bytes after it "
                         "cut off; entries kept: %d\n",
                         jf.shown.c_str(), static_cast<unsigned long long>(s.bytesKept),
                         static_cast<unsigned long long>(s.fileSize - s.bytesKept), s.entries);
        else if (s.entriesApplied > 0 && s.damaged == 0)
            sys_printError("Journal: %d entr%s (%zu record%s) replayed on top of %s\n", s.entriesApplied,
                         s.entriesApplied == 1 ? "y" : "ies", s.images.size(), s.images.size() == 1 ? "" : "s",
                         db.c_str());
    }
    const u64 lastGen = s.valid ? s.lastGeneration : 0;
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.active = true;
        q.gen = std::max<u64>({jf.dbNow.gen, lastGen, 1});
        q.chunks.clear();
        q.count = 0;
    }
    if (jf.dbNow.gen == 0)
        jf.dbNow.gen = 1;
    jf.open = true;
    jf.reported = false;
    jf.behind = false;
    compactionLimit = std::max(COMPACTION_MIN, dbSize / 2);
    const bool damaged = s.belongs && (s.bytesKept < s.fileSize || s.damaged > 0 || gap);
    if (s.belongs && !damaged) {
        jf.file = f;  // appended to as it is: no rewrite that a full disk could refuse
        jf.goodSize = s.fileSize;
        noteSize();
        return true;
    }
    if (damaged) {
        const std::string copy = copyAside(f);
        if (copy.empty()) {
            appendFile_close(f);
            jf.open = false;
            std::lock_guard<std::mutex> g(q.lock);
            q.active = false;
            return refuse("could not be copied aside before its damage is cut off");
        }
        sys_printError("Journal: %s as it was is kept in %s\n", jf.shown.c_str(),
                     (jf.shown + copy.substr(jf.path.size())).c_str());
        jf.file = f;
        jf.behind = true;
    } else if (f) {
        appendFile_close(f);
        setAside(s.problem);
    }
    return rewrite();
}

}  // namespace

// ---- the interface ----

void journal_mark(user* u)
{
    world_assertOwner();
    user_markDirty();
    bool first = false;
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (!q.active)
            return;
        // The slot this user was given last is its slot now if it lies in
        // the queue and holds its uid: each user has one slot at most in a
        // queue, so no other user's image is ever overwritten.
        u8* at = u->storeSlot < q.count ? slotAt(q.chunks, u->storeSlot) : nullptr;
        if (!at || le32_read(at) != u->uid) {
            if (q.count == q.chunks.size() * CHUNK_IMAGES) {
                chunkPtr c;
                if (!q.spare.empty()) {
                    c = std::move(q.spare.back());
                    q.spare.pop_back();
                } else {
                    c.reset(new (std::nothrow) u8[CHUNK_BYTES]);
                }
                if (!c)
                    return;  // no memory for the queue: the autosave takes this change
                try {
                    q.chunks.push_back(std::move(c));
                } catch (const std::exception&) {
                    return;
                }
            }
            u->storeSlot = u32(q.count);
            at = slotAt(q.chunks, q.count++);
            first = q.count == 1;
        }
        le32_write(at, u->uid);
        user_encodeRecord(u, at + 4);
    }
    if (first)
        worker_kickAfter(writer, FLUSH_PERIOD);
}

void user_markDirty()
{
    changes.fetch_add(1);
    if (!dirty.load()) {
        dirtySince = sys_tick();
        dirty = true;
        worker_kickAfter(writer, int(AUTOSAVE_DELAY) + 1);
    }
}

bool user_isDirty() { return dirty.load(); }

bool user_saveDue(u32 now, u32 afterMs) { return dirty.load() && sys_elapsed(now, dirtySince.load()) > afterMs; }

void user_resetDirtyForTest()
{
    database_resetForTest();
    refused = false;
    dirty = false;
    dirtySince = 0;
}

bool journal_open(const char* path, const char* dbName)
{
    worker_stop(writer, STOP_WAIT);  // none of its turns runs while the file changes hands
    refused = false;
    refusedWhy.clear();
    jf.shown = path;
    jf.path = resolved(path);
    jf.dbPath = resolved(dbName ? dbName : user_storePath());
    bool ok;
    try {
        ok = openJournal(jf.dbPath);
    } catch (const std::bad_alloc&) {
        ok = refuse("could not be replayed: out of memory");
    }
    autosaveOn = true;
    ensureWriter();
    return ok;
}

void journal_close()
{
    if (jf.open)
        onWriter([] {
            flushNow();
            return true;
        });
    autosaveOn = false;
    worker_stop(writer, STOP_WAIT);
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.active = false;
        q.chunks.clear();
        q.count = 0;
    }
    appendFile_close(jf.file);
    jf.file = nullptr;
    jf.open = false;
    jf.behind = false;
    jf.changed.clear();
    jf.changed.shrink_to_fit();
    noteSize();
}

void journal_flush()
{
    onWriter([] {
        flushNow();
        return true;
    });
}

bool user_save()
{
    return onWriter([] { return saveNow(user_storePath()); });
}

bool user_saveTo(const char* path)
{
    const std::string target = resolved(path);
    return onWriter([&target] { return saveNow(target); });
}

bool user_saveInBackground(const char* path)
{
    if (backgroundQueued.exchange(true))
        return false;  // the one asked for before has not run yet
    ensureWriter();
    std::function<void()> job = [target = path ? resolved(path) : user_storePath()] {
        backgroundQueued = false;
        try {
            saveNow(target);
        } catch (const std::exception&) {
            reportNoMemory();
        }
    };
    {
        std::lock_guard<std::mutex> g(holdLock);
        if (holdBackground) {
            parked = std::move(job);  // asked of the writer once released
            return true;
        }
    }
    const bool posted = worker_post(writer, std::move(job));
    if (!posted)
        backgroundQueued = false;
    return posted;
}

void user_waitForSaves()
{
    // The world's owner runs the saves' jobs meanwhile.
    const int step = world_isOwner() ? 1 : 60000;
    for (;;) {
        if (world_isOwner())
            world_runPosted();
        if (worker_idle(writer, step))
            return;
    }
}

void user_holdBackgroundSavesForTest(bool hold)
{
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> g(holdLock);
        holdBackground = hold;
        if (!hold)
            job = std::move(parked);
        parked = nullptr;
    }
    if (job && !worker_post(writer, std::move(job)))
        backgroundQueued = false;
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

u64 journal_fileSize() { return fileSizeNow.load(); }

u64 journal_heldMicros(u64* longest)
{
    if (longest)
        *longest = longestHold.exchange(0);
    return heldMicros.load();
}

void store_failJournalWritesForTest(int err) { failWrites = err; }

void store_holdLinesForTest(bool hold)
{
    std::lock_guard<std::mutex> g(holdLock);
    holdLines = hold;
    holdChanged.notify_all();
}

void store_setCompactionFloorForTest(u64 bytes) { compactionFloor = bytes; }

void store_atCheckpointForTest(void (*hook)()) { atCheckpoint = hook; }

void store_holdOwnSavesForTest(bool hold) { ownSavesHeld = hold; }

void store_holdSyncsForTest(bool hold)
{
    std::lock_guard<std::mutex> g(holdLock);
    holdSyncs = hold;
    holdChanged.notify_all();
}

void store_waitForHeldSyncForTest()
{
    std::unique_lock<std::mutex> g(holdLock);
    holdChanged.wait(g, [] { return inSync; });
}

void store_waitForHeldLineForTest()
{
    std::unique_lock<std::mutex> g(holdLock);
    holdChanged.wait(g, [] { return inLine; });
}
