// The store's writer: one thread (a worker) that owns every file of the
// store. It appends and syncs the journal, rewrites and compacts it, and
// writes every save of server.db; the console's save, the autosave, the exit
// save and compaction are all requests to it.
//
// Marks. A change is marked on the world's owner, the network thread
// (journal_mark): the user's 81-byte
// record is copied, with its uid, into the queue under the queue's own mutex.
// A user is given one slot per flush (its `storeSlot`, good while the slot
// holds its uid), so a user who moves a hundred times between two flushes
// costs one image, overwritten in place. The queue is a list of fixed chunks laid out as an
// entry's payload, so the writer writes them as they are. Nothing done on
// the loop waits for the writer or for a disk.
//
// Flushes. Within 200 ms of the first mark the writer takes the queue (a swap
// under the queue's mutex) and appends it as one entry, synced (group
// commit). It remembers, per uid, the generation of its latest image: what a
// rewrite of the journal must hold.
//
// Saves. A save copies its records a block a job on the world's owner
// (core/owner.h); before the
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
// Files: queue.cpp (marks), journal_file.cpp (appends, rewrites,
// compaction), save.cpp, replay.cpp (start-up); this one runs them on the
// writer's thread and holds the interface of store.h.
//
// Locks: the queue's mutex, then the worker's own. The writer waits for the
// loop's jobs with no lock held, and does its I/O with no lock held at all;
// its lines to standard error are queued (core/output.h).
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <string>

#include "accounts/user.h"
#include "core/worker.h"
#include "platform/appendfile.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/system.h"
#include "core/config.h"
#include "store/database.h"
#include "store/store_testing.h"
#include "store/writer.h"
#include "core/owner.h"
#include "accounts/accounts_testing.h"

worker& writer_thread = *new worker;
store_hooks& store_testHooks = *new store_hooks;

namespace {

constexpr int STOP_WAIT = 600000;  // ms a stop waits for a save in hand

void schedule()
{
    bool queued;
    {
        std::lock_guard<std::mutex> g(writer_q.lock);
        queued = writer_q.count > 0;
    }
    if (queued) {
        worker_kickAfter(writer_thread, WRITER_FLUSH_PERIOD);
    } else if (writer_changes.dirty.load()) {
        const u32 since = sys_elapsed(sys_tick(), writer_changes.dirtySince.load());
        worker_kickAfter(writer_thread,
                         since > WRITER_AUTOSAVE_DELAY ? 1 : int(WRITER_AUTOSAVE_DELAY - since) + 1);
    }
}

void onKick()
{
    writer_flushNow();
    const u32 now = sys_tick();
    const bool asked = writer_state.saveAsked.exchange(false);  // after a full disk, while the room lasts
    if (writer_state.autosaveOn.load() && !store_testHooks.ownSavesHeld.load() &&
        (asked || user_saveDue(now, WRITER_AUTOSAVE_DELAY) || journal_compactionDue(now)))
        writer_saveNow(user_storePath());
    schedule();
}

void ensureWriter() { worker_start(writer_thread, "store", onKick); }

// Runs `job` on the writer and waits for its answer. Never on the running
// loop; the world's owner (start-up, the exit, tests) runs the writer's jobs
// for the world while it waits.
bool onWriter(const std::function<bool()>& job, const char* caller = __builtin_FUNCTION())
{
    world_assertNotLoop(caller);
    if (worker_isSelf(writer_thread))
        return job();
    ensureWriter();
    std::promise<bool> done;
    std::future<bool> answer = done.get_future();
    if (!worker_post(writer_thread, [&] {
            try {
                done.set_value(job());
            } catch (const std::exception&) {
                writer_reportNoMemory();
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

}  // namespace

// ---- the interface ----

bool journal_open(const char* path, const char* dbName)
{
    worker_stop(writer_thread, STOP_WAIT);  // none of its turns runs while the file changes hands
    writer_state.refused = false;
    writer_state.refusedWhy.clear();
    writer_jf.shown = path;
    writer_jf.path = resolved(path);
    writer_jf.dbPath = resolved(dbName ? dbName : user_storePath());
    bool ok;
    try {
        ok = writer_openJournal(writer_jf.dbPath);
    } catch (const std::bad_alloc&) {
        ok = writer_refuse("could not be replayed: out of memory");
    }
    writer_state.autosaveOn = true;
    ensureWriter();
    return ok;
}

void journal_close()
{
    if (writer_jf.open)
        onWriter([] {
            writer_flushNow();
            return true;
        });
    writer_state.autosaveOn = false;
    worker_stop(writer_thread, STOP_WAIT);
    {
        std::lock_guard<std::mutex> g(writer_q.lock);
        writer_q.active = false;
        writer_q.chunks.clear();
        writer_q.count = 0;
    }
    appendFile_close(writer_jf.file);
    writer_jf.file = nullptr;
    writer_jf.open = false;
    writer_jf.behind = false;
    writer_jf.changed.clear();
    writer_jf.changed.shrink_to_fit();
    writer_noteSize();
}

void journal_flush()
{
    onWriter([] {
        writer_flushNow();
        return true;
    });
}

bool user_save()
{
    return onWriter([] { return writer_saveNow(user_storePath()); });
}

void user_saveThen(std::function<void(bool saved)> done)
{
    ensureWriter();
    auto job = [done] {
        bool saved = false;
        try {
            saved = writer_saveNow(user_storePath());
        } catch (const std::exception&) {
            writer_reportNoMemory();
        }
        done(saved);
    };
    if (!worker_post(writer_thread, job))
        done(false);
}

bool user_saveTo(const char* path)
{
    const std::string target = resolved(path);
    return onWriter([&target] { return writer_saveNow(target); });
}

bool user_saveInBackground(const char* path)
{
    if (writer_state.backgroundQueued.exchange(true))
        return false;  // the one asked for before has not run yet
    ensureWriter();
    std::function<void()> job = [target = path ? resolved(path) : user_storePath()] {
        writer_state.backgroundQueued = false;
        try {
            writer_saveNow(target);
        } catch (const std::exception&) {
            writer_reportNoMemory();
        }
    };
    {
        std::lock_guard<std::mutex> g(store_testHooks.lock);
        if (store_testHooks.holdBackgroundSaves) {
            store_testHooks.parked = std::move(job);  // asked of the writer once released
            return true;
        }
    }
    const bool posted = worker_post(writer_thread, std::move(job));
    if (!posted)
        writer_state.backgroundQueued = false;
    return posted;
}

void user_waitForSaves()
{
    // The world's owner runs the saves' jobs meanwhile.
    const int step = world_isOwner() ? 1 : 60000;
    for (;;) {
        if (world_isOwner())
            world_runPosted();
        if (worker_idle(writer_thread, step))
            return;
    }
}

// ---- tests ----

void store_resetForTest()
{
    user_resetForTest();
    database_forgetLoad();
    writer_state.refused = false;
    writer_changes.dirty = false;
    writer_changes.dirtySince = 0;
}

void store_setHold(store_hold which, bool hold)
{
    store_hooks& h = store_testHooks;
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> g(h.lock);
        switch (which) {
        case store_hold::backgroundSaves:
            h.holdBackgroundSaves = hold;
            if (!hold)
                job = std::move(h.parked);
            h.parked = nullptr;
            break;
        case store_hold::lines:
            h.holdLines = hold;
            break;
        case store_hold::syncs:
            h.holdSyncs = hold;
            break;
        }
        h.changed.notify_all();
    }
    if (job && !worker_post(writer_thread, std::move(job)))
        writer_state.backgroundQueued = false;
}

void store_waitAtHold(store_hold which)
{
    store_hooks& h = store_testHooks;
    std::unique_lock<std::mutex> g(h.lock);
    h.changed.wait(g, [&] { return which == store_hold::lines ? h.inLine : h.inSync; });
}
