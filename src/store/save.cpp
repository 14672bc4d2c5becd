// Saves of server.db on the writer's thread: records a block at a time,
// the queue cut before the first block, a checkpoint appended before the
// rename, and the journal rewritten once the new file is in place.
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/system.h"
#include "core/metrics.h"
#include "core/output.h"
#include "core/config.h"
#include "store/database.h"
#include "store/store_testing.h"
#include "store/writer.h"
#include "core/owner.h"

namespace {

std::mutex failureLock;
std::string lastFailure;  // under failureLock

void reportSaveFailure(int err)
{
    const std::string reason = database_loadIncomplete() ? std::string("it was not read completely at start-up")
                               : writer_state.refused.load()          ? writer_state.refusedWhy
                                                         : sys_fileErrorText(err);
    sys_print("UserSave:Error - Could not save server.db: %s\n", reason.c_str());
    {
        std::lock_guard<std::mutex> g(failureLock);
        lastFailure = reason;
    }
    writer_changes.dirtySince = sys_tick();  // the next autosave a full delay later
}

struct cutState {
    bool ours = false;  // the save writes the server.db the journal continues
    u32 before = 0;
    writer_batch old;
    bool oldWritten = false;
    u64 gen = 0;
    u32 flushedAt = 0;  // the last flush of the journal during the save
};

// On the world's owner, just before the first block of records is copied.
void atCut(void* arg)
{
    cutState& c = *static_cast<cutState*>(arg);
    c.before = writer_changes.changes.load();
    if (c.ours) {
        std::lock_guard<std::mutex> g(writer_q.lock);
        c.old = writer_takeLocked(true);
        c.gen = writer_q.gen;
    }
}

// The images cut off before the save (of the old generation) first.
void writeOld(cutState& c)
{
    if (c.oldWritten)
        return;
    c.oldWritten = true;
    writer_writeBatch(c.old);
}

// After each block of records, outside the jobs that copy them: what was
// queued meanwhile, appended as a flush would have (a save of millions of
// records takes seconds).
void betweenBlocks(void* arg)
{
    cutState& c = *static_cast<cutState*>(arg);
    const u32 now = sys_tick();
    if (sys_elapsed(now, c.flushedAt) < u32(WRITER_FLUSH_PERIOD))
        return;
    c.flushedAt = now;
    if (c.ours)
        writeOld(c);
    writer_flushUnsynced();
}

}  // namespace

bool writer_saveNow(const std::string& path)
{
    if (database_loadIncomplete() || writer_state.refused.load()) {
        metrics_saveDone(false, 0);
        reportSaveFailure(0);
        return false;
    }
    writer_flushNow();
    cutState c;
    c.ours = writer_jf.open && (path == writer_jf.dbPath);
    c.flushedAt = sys_tick();
    writer_dbState written;
    const u64 start = sys_micros();
    // Between the syncs of a save (each of which a slow disk may stretch to
    // a large part of a second) what was queued meanwhile is appended, so a
    // crash during a save loses no more than one outside it.
    const int err = sys_fileReplace(
        path,
        [&](sys_file& f) {
            u64 size = 0;
            u32 crc = 0;
            int e = database_writeRecords(f, size, crc, atCut, betweenBlocks, &c);
            if (e || !c.ours)
                return e;
            // Before the rename, so that the journal continues either file. A
            // journal that is behind already (its disk full, say) holds no
            // promise to keep: the save goes on and rewrites it after.
            written = {c.gen, size, crc};
            const std::vector<u8> cp = journal_checkpointEntry(c.gen, size, crc);
            if (!writer_jf.file || writer_jf.behind) {
                writeOld(c);
            } else {
                // The images cut off, those queued since and the checkpoint:
                // one append, one sync.
                writer_batch now = writer_take();
                writer_frame oldFrame, nowFrame;
                writer_spans parts;
                if (!c.oldWritten)
                    writer_batchParts(c.old, oldFrame, parts);
                c.oldWritten = true;
                writer_batchParts(now, nowFrame, parts);
                parts.emplace_back(cp.data(), cp.size());
                const bool appended = writer_append(parts);
                writer_recycle(now);
                if (!appended)
                    return EIO;  // a journal that would not continue the new file: keep the old one
            }
            if (store_testHooks.atCheckpoint)
                store_testHooks.atCheckpoint();
            writer_flushUnsynced();
            return 0;
        },
        [] { writer_flushUnsynced(); });
    if (c.ours)
        writeOld(c);
    writer_recycle(c.old);
    metrics_saveDone(!err, sys_micros() - start);
    if (err) {
        reportSaveFailure(err);
        writer_noteFailure(err);
        return false;
    }
    writer_jf.saveAfterRewrite = false;
    writer_flushUnsynced();
    if (c.ours) {
        writer_jf.dbNow = written;
        writer_countLive();
        writer_rewrite();
    }
    world_run([&] {
        if (writer_changes.changes.load() == c.before) {
            writer_changes.dirty = false;
        } else {
            writer_changes.dirtySince = sys_tick();
            writer_changes.dirty = true;
        }
    });
    return true;
}

std::string user_saveFailure()
{
    std::lock_guard<std::mutex> g(failureLock);
    return lastFailure;
}
