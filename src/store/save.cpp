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
    u64 gen = 0;
};

// Under cs, just before the first block of records is copied.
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
    writer_dbState written;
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
        writer_writeBatch(c.old);
        oldWritten = true;
        const bool intact = writer_jf.file && !writer_jf.behind;
        written = {c.gen, size, crc};
        const std::vector<u8> cp = journal_checkpointEntry(c.gen, size, crc);
        if (intact && !writer_append({{cp.data(), cp.size()}}))
            return EIO;  // a journal that would not continue the new file: keep the old one
        if (store_testHooks.atCheckpoint)
            store_testHooks.atCheckpoint();
        return 0;
    });
    if (c.ours && !oldWritten)
        writer_writeBatch(c.old);
    writer_recycle(c.old);
    metrics_saveDone(!err, sys_micros() - start);
    if (err) {
        reportSaveFailure(err);
        return false;
    }
    if (c.ours) {
        writer_jf.dbNow = written;
        writer_countLive();
        writer_rewrite();
    }
    sys_lockGuard held(cs);
    if (writer_changes.changes.load() == c.before) {
        writer_changes.dirty = false;
    } else {
        writer_changes.dirtySince = sys_tick();
        writer_changes.dirty = true;
    }
    return true;
}

std::string user_saveFailure()
{
    std::lock_guard<std::mutex> g(failureLock);
    return lastFailure;
}
