// The journal beside server.db: every change to a stored field of a user
// reaches the disk within about a second, written by a thread of its own so
// that the network thread never waits for the disk. A full save folds it into
// server.db and empties it.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct user;

// server.db's journal, beside it.
constexpr const char* JOURNAL_PATH = "server.journal";

// A stored field of `u` changed. Call under `cs`: it marks the registry as
// changed for the autosave and, when the journal is open, queues `u` (once
// until the next flush) for the journal thread.
void journal_mark(user* u);

// Start-up, after user_loadFrom(dbPath) (nullptr: the file user_load read)
// and before other threads use the registry: replays the journal at `path`
// on top of the registry when it continues dbPath's contents, rewrites it to
// hold just what was replayed and starts the journal thread. A journal that belongs to another server.db is
// moved aside to `path`.stale and not applied. Lines go to standard error.
// Returns false when no journal can be written (the server runs on, saved by
// the autosave alone).
bool journal_open(const char* path = JOURNAL_PATH, const char* dbPath = nullptr);
// Writes what is queued, then stops the thread and closes the file. The
// journal stays on disk (a save empties it). Call it before
// user_resetForTest: the queue points into the registry.
void journal_close();
// Writes and syncs what is queued now (the thread does this every period).
// Not to be called with `cs` held.
void journal_flush();

// The full save's side, in this order. journal_cut is called under `cs` at
// the moment the save takes its records, and returns that save's generation
// (0, and the other two then do nothing, when the journal is closed or
// `dbPath` is not the file it continues); journal_checkpoint with the size
// and CRC-32C of the new contents once they are written, before they replace
// server.db (so that a crash between the two leaves a journal that continues
// either file); journal_saved once they are in place, which starts the
// journal afresh with the changes made since the cut.
u64 journal_cut(const char* dbPath);
void journal_checkpoint(u64 generation, u64 size, u32 crc);
void journal_saved(u64 generation);

// True when the journal has grown past its size limit (a fraction of
// server.db, at least a few MiB) and a full save should fold it in. Answers
// true at most once a minute until a save has done so.
bool journal_compactionDue(u32 now);

// Reading a journal without applying it: the tools and the tests.
struct journal_image {
    u32 uid;
    u8 record[81];  // the user's whole record as server.db stores it
};
struct journal_scan {
    bool exists = false;
    bool valid = false;       // a journal of this format (header intact)
    bool belongs = false;     // continues the server.db it was checked against
    u64 fileSize = 0;
    u64 bytesKept = 0;        // up to the end of the last whole entry
    int entries = 0;          // whole entries, checkpoints included
    int entriesApplied = 0;   // entries of records that a replay applies
    int checkpoints = 0;
    u64 lastGeneration = 0;   // the highest generation the file names
    std::string problem;      // why it is not valid, or does not belong
    std::vector<journal_image> images;  // what a replay applies, in order
};
// Scans the journal at `path` against server.db contents of `dbSize` bytes
// with CRC-32C `dbCrc`.
journal_scan journal_scanFile(const char* path, u64 dbSize, u32 dbCrc);
// Size and CRC-32C of the file at `path` (0 and 0 when it does not exist).
// Returns false on a read error.
bool journal_fileChecksum(const char* path, u64* size, u32* crc);

// CRC-32C (Castagnoli), continued from `crc` (0 to start).
u32 journal_crc32c(u32 crc, const void* data, std::size_t len);

// Bytes written since the process started, and the file's size now.
u64 journal_bytesWritten();
u64 journal_fileSize();
// Microseconds the journal's flushes held `cs`, in all, and (through
// `longest`, which it resets) the longest single hold.
u64 journal_heldMicros(u64* longest = nullptr);
