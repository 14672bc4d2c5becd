// The journal's file, on the writer's thread: entries appended and synced,
// rewrites through a temporary file, the compaction that keeps the file
// bounded, and the writer's lines about it.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "platform/appendfile.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "core/config.h"
#include "core/output.h"
#include "core/worker.h"
#include "store/database.h"
#include "store/store_testing.h"
#include "store/writer.h"
#include "core/owner.h"

namespace {

constexpr u32 REPORT_INTERVAL = 60000;   // ms between two failure lines
constexpr u32 COMPACTION_RETRY = 60000;  // ms before asking for a save again
constexpr u32 STARVED_SAVE_GAP = 5000;   // ms between two saves a rewrite asks for

}  // namespace

writer_journal writer_jf;
writer_shared writer_state;

// ---- lines ----

// A standard error nobody reads holds up nobody: the line is queued.
void writer_line(const std::string& text)
{
    {
        std::unique_lock<std::mutex> g(store_testHooks.lock);
        store_testHooks.inLine = true;
        store_testHooks.changed.notify_all();
        store_testHooks.changed.wait(g, [] { return !store_testHooks.holdLines; });
        store_testHooks.inLine = false;
    }
    sys_printError("%s", text.c_str());
}

std::string writer_format(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

namespace {

// One journal failure line a minute at most.
void journalFailure(const char* what, int err)
{
    const u32 now = sys_tick();
    if (writer_jf.reported && sys_elapsed(now, writer_jf.reportedAt) < REPORT_INTERVAL)
        return;
    writer_jf.reported = true;
    writer_jf.reportedAt = now;
    writer_line(writer_format("Journal:Error - Could not %s %s: %s; changes wait for the next save\n", what, writer_jf.shown.c_str(),
                appendFile_errorText(err).c_str()));
}

}  // namespace

void writer_reportNoMemory()
{
    const u32 now = sys_tick();
    static u32 at = 0;
    static bool once = false;
    if (once && sys_elapsed(now, at) < REPORT_INTERVAL)
        return;
    once = true;
    at = now;
    writer_line("Journal:Error - Out of memory; changes wait for the next save\n");
}

void writer_noteSize() { writer_state.fileSizeNow = writer_jf.file ? appendFile_size(writer_jf.file) : 0; }

// ---- the journal's file ----

namespace {

int writeAll(appendFile* f, const writer_spans& parts, u64& bytes, bool sync = true)
{
    if (const int err = store_testHooks.failWrites.load())
        return err;
    for (const auto& p : parts) {
        if (const int err = appendFile_write(f, p.first, p.second))
            return err;
        bytes += p.second;
    }
    if (!sync)
        return 0;
    {
        std::unique_lock<std::mutex> g(store_testHooks.lock);
        store_testHooks.inSync = true;
        store_testHooks.changed.notify_all();
        store_testHooks.changed.wait(g, [] { return !store_testHooks.holdSyncs; });
        store_testHooks.inSync = false;
    }
    return appendFile_sync(f);
}

}  // namespace

// Appends whole entries and syncs (or leaves the sync to the next append
// that does). A failure cuts the file back to its last whole entry and
// leaves it behind: a rewrite comes before the next append.
bool writer_append(const writer_spans& parts, bool sync)
{
    if (!writer_jf.file || writer_jf.behind)
        return false;
    u64 bytes = 0;
    const int err = writeAll(writer_jf.file, parts, bytes, sync);
    if (err) {
        journalFailure("write", err);
        writer_noteFailure(err);
        appendFile_truncate(writer_jf.file, writer_jf.goodSize);
        writer_jf.behind = true;
        writer_noteSize();
        return false;
    }
    writer_jf.goodSize = appendFile_size(writer_jf.file);
    writer_state.bytesWritten += bytes;
    writer_noteSize();
    return true;
}

void writer_noteFailure(int err)
{
    if (!appendFile_noSpace(err))
        return;
    writer_jf.starved = true;
    writer_jf.saveAfterRewrite = true;
}

void writer_noteChanged(u32 uid, u64 gen)
{
    if (uid >= writer_jf.changed.size())
        writer_jf.changed.resize(std::size_t(uid) + 1, 0);
    const u64 old = writer_jf.changed[uid];
    if ((old == 0 || old < writer_jf.dbNow.gen) && gen >= writer_jf.dbNow.gen)
        ++writer_jf.live;
    writer_jf.changed[uid] = gen;
}

void writer_countLive()
{
    writer_jf.live = 0;
    for (u64 g : writer_jf.changed)
        if (g != 0 && g >= writer_jf.dbNow.gen)
            ++writer_jf.live;
}

// Writes the journal afresh through `path`.tmp (created exclusively, owner
// only): a header for what server.db holds now and, as one entry, the
// current records of every account changed since. The new file is the one
// appended to from then on.
bool writer_rewrite()
{
    // The file first: a rewrite that cannot make it (a read-only folder,
    // tried again at every flush) costs no copy of the records.
    const std::string temp = writer_jf.path + ".tmp";
    int err = 0;
    appendFile* f = appendFile_create(temp.c_str(), &err);
    if (!f) {
        journalFailure("create", err);
        writer_noteFailure(err);
        return false;
    }
    std::vector<u32> uids;
    std::vector<u8> body;
    try {
        for (std::size_t uid = 0; uid < writer_jf.changed.size(); ++uid)
            if (writer_jf.changed[uid] != 0 && writer_jf.changed[uid] >= writer_jf.dbNow.gen)
                uids.push_back(u32(uid));
        body.resize(JOURNAL_ENTRY_HEAD + uids.size() * JOURNAL_IMAGE_SIZE + JOURNAL_ENTRY_TAIL);
    } catch (const std::bad_alloc&) {
        appendFile_close(f);
        appendFile_remove(temp.c_str());
        writer_reportNoMemory();
        return false;
    }
    std::size_t count = 0;
    for (std::size_t from = 0; from < uids.size(); from += WRITER_IMAGES_PER_HOLD) {
        const std::size_t end = std::min(uids.size(), from + WRITER_IMAGES_PER_HOLD);
        const u64 took = world_run([&] {
            const u64 since = sys_micros();
            for (std::size_t i = from; i < end; ++i)
                if (const user* u = user_find(uids[i])) {
                    u8* at = &body[JOURNAL_ENTRY_HEAD + count++ * JOURNAL_IMAGE_SIZE];
                    le32_write(at, u->uid);
                    user_encodeRecord(u, at + 4);
                }
            return sys_micros() - since;
        });
        writer_state.heldMicros += took;
        if (took > writer_state.longestHold.load())
            writer_state.longestHold = took;
    }
    body.resize(JOURNAL_ENTRY_HEAD + count * JOURNAL_IMAGE_SIZE + JOURNAL_ENTRY_TAIL);
    journal_sealEntry(body.data(), body.size(), writer_jf.dbNow.gen, JOURNAL_KIND_RECORDS, u32(count));
    u8 head[JOURNAL_HEADER_SIZE];
    journal_writeHeader(head, writer_jf.dbNow.gen, writer_jf.dbNow.size, writer_jf.dbNow.crc);

    writer_spans parts{{head, sizeof head}};
    if (count)
        parts.emplace_back(body.data(), body.size());
    u64 bytes = 0;
    err = writeAll(f, parts, bytes);
    // The old file is closed first: Windows replaces no file held open.
    const bool hadFile = writer_jf.file != nullptr;
    appendFile_close(writer_jf.file);
    writer_jf.file = nullptr;
    if (!err)
        err = appendFile_replace(temp.c_str(), writer_jf.path.c_str());
    if (err) {
        appendFile_close(f);
        appendFile_remove(temp.c_str());
        journalFailure("write", err);
        writer_noteFailure(err);
        int again = 0;
        if (hadFile)
            writer_jf.file = appendFile_openExisting(writer_jf.path.c_str(), true, &again);  // as it was
        if (!writer_jf.file)
            writer_jf.behind = true;
        else
            writer_jf.goodSize = appendFile_size(writer_jf.file);
        writer_noteSize();
        return false;
    }
    writer_jf.file = f;
    writer_jf.goodSize = appendFile_size(f);
    writer_jf.behind = false;
    writer_state.bytesWritten += bytes;
    writer_state.compactionLimit = std::max(WRITER_COMPACTION_MIN, writer_jf.dbNow.size / 2);
    writer_state.compactionAsked = false;
    writer_noteSize();
    // The disk had room for this one: the first such rewrite after a full
    // disk asks for a save while the room lasts.
    const u32 now = sys_tick();
    if (writer_jf.saveAfterRewrite && sys_elapsed(now, writer_jf.saveAskedAt) >= STARVED_SAVE_GAP) {
        writer_jf.saveAfterRewrite = false;
        writer_jf.saveAskedAt = now;
        writer_state.saveAsked = true;
        worker_kick(writer_thread);
    }
    return true;
}

bool writer_batchParts(writer_batch& b, writer_frame& frame, writer_spans& parts)
{
    if (b.count == 0 || !writer_jf.open)
        return false;
    try {
        for (std::size_t i = 0; i < b.count; ++i)
            writer_noteChanged(le32_read(writer_slotAt(b.chunks, i)), b.gen);
    } catch (const std::bad_alloc&) {
        writer_reportNoMemory();
        return false;
    }
    const std::size_t payload = b.count * JOURNAL_IMAGE_SIZE;
    journal_entryHead(frame.head, b.gen, JOURNAL_KIND_RECORDS, u32(b.count), payload);
    u32 crc = journal_crc32c(0, frame.head, sizeof frame.head);
    parts.emplace_back(frame.head, sizeof frame.head);
    for (std::size_t left = payload, i = 0; left > 0; ++i) {
        const std::size_t n = std::min(left, WRITER_CHUNK_BYTES);
        crc = journal_crc32c(crc, b.chunks[i].get(), n);
        parts.emplace_back(b.chunks[i].get(), n);
        left -= n;
    }
    le32_write(frame.tail, crc);
    parts.emplace_back(frame.tail, sizeof frame.tail);
    return true;
}

// Appends a batch as one entry.
void writer_writeBatch(writer_batch& b)
{
    writer_frame frame;
    writer_spans parts;
    if (!writer_batchParts(b, frame, parts))
        return;
    if (writer_jf.behind || !writer_jf.file) {
        writer_rewrite();  // the images of this batch too, as they are now
        return;
    }
    writer_append(parts);
}

void writer_flushUnsynced()
{
    writer_batch b = writer_take();
    writer_frame frame;
    writer_spans parts;
    if (writer_batchParts(b, frame, parts))
        writer_append(parts, false);  // behind: noted, for the rewrite that catches up
    writer_recycle(b);
}

namespace {

// A full save is asked for past the larger limit; a compaction in place
// whenever the file is more than twice what its live images need (plus a
// slack, none once the disk was found full). A compaction that cannot
// rewrite leaves the journal behind: it grows no more, the registry keeps
// the images, and every flush tries the rewrite again.
void compactIfBloated()
{
    if (!writer_jf.file || writer_jf.behind)
        return;
    const u64 need = JOURNAL_HEADER_SIZE + JOURNAL_ENTRY_HEAD + writer_jf.live * JOURNAL_IMAGE_SIZE + JOURNAL_ENTRY_TAIL;
    const u64 slack = writer_jf.starved ? 0 : store_testHooks.compactionFloor.load();
    if (appendFile_size(writer_jf.file) > 2 * need + slack && !writer_rewrite())
        writer_jf.behind = true;
}

}  // namespace

void writer_flushNow()
{
    writer_batch b = writer_take();
    const bool none = b.count == 0;
    writer_writeBatch(b);  // a journal behind is rewritten there, with the batch
    writer_recycle(b);
    if (none && writer_jf.open && writer_jf.behind)
        writer_rewrite();
    compactIfBloated();
}


bool journal_compactionDue(u32 now)
{
    if (writer_state.fileSizeNow.load() <= writer_state.compactionLimit.load())
        return false;
    if (writer_state.compactionAsked.load() &&
        sys_elapsed(now, writer_state.compactionAskedAt.load()) < COMPACTION_RETRY)
        return false;
    writer_state.compactionAsked = true;
    writer_state.compactionAskedAt = now;
    return true;
}

u64 journal_bytesWritten() { return writer_state.bytesWritten.load(); }

u64 journal_fileSize() { return writer_state.fileSizeNow.load(); }

u64 journal_heldMicros(u64* longest)
{
    if (longest)
        *longest = writer_state.longestHold.exchange(0);
    return writer_state.heldMicros.load();
}
