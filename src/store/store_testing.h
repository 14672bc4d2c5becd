// What tests and benchmarks reach of the store beyond store.h: its test
// switches in one record, a reset, saves that do not wait and the journal's
// figures. Production code never includes this header.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/types.h"

// The store's test switches. Nothing is switched on in production.
struct store_hooks {
    std::atomic<int> failWrites{0};  // the writer's journal writes fail with this error (0: they do not)
    std::atomic<u64> compactionFloor{u64(4) << 20};  // slack in bytes before an in-place compaction
    std::atomic<bool> ownSavesHeld{false};  // the writer saves only when asked (no autosave, none for size)
    // Runs on the writer in every save of the journal's server.db, once its
    // checkpoint is appended and before the new contents are renamed into
    // place (nullptr: none).
    void (*atCheckpoint)() = nullptr;

    // Holds, under `lock`: while one is set the writer waits at that point.
    std::mutex lock;
    std::condition_variable changed;
    bool holdBackgroundSaves = false;  // background saves wait before they take the file
    std::function<void()> parked;      // a background save asked for while held
    bool holdLines = false;            // before each of its lines to standard error
    bool inLine = false;               // the writer waits at a held line
    bool holdSyncs = false;            // before each sync of the journal
    bool inSync = false;               // the writer waits at a held sync
};
extern store_hooks& store_testHooks;

enum class store_hold { backgroundSaves, lines, syncs };
// Sets or releases a hold; released, a background save parked by it is
// asked of the writer.
void store_setHold(store_hold which, bool hold);
// Returns once the writer waits at a held line or sync.
void store_waitAtHold(store_hold which);

// Empties the registry and forgets the store's state (unsaved changes, the
// refusal of saves, what the last load found) as in a fresh process. The
// switches above stay as they are.
void store_resetForTest();

// The autosave's way: a save asked of the writer without waiting. False when
// one asked for before has not run yet. `path`: nullptr for the file loaded.
bool user_saveInBackground(const char* path = nullptr);
// Returns once the writer has nothing left to do.
void user_waitForSaves();

// Microseconds the loop spent copying images for the journal, in all, and
// (through `longest`, which it resets) the longest single hold.
u64 journal_heldMicros(u64* longest = nullptr);

// The statements that write a batch of changes and a batch of edits of
// accounts held elsewhere, as the PostgreSQL store sends them (empty in a
// build without it): for tests that run them on a real database.
std::string pg_changesStatement();
std::string pg_editsStatement();
