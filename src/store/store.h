// The account store: server.db and the journal beside it, behind one
// interface (load, mark a change, flush, save, back up): the rest of the
// server includes this header alone; tests reach further through
// store_testing.h. One writer thread owns every file of the store: it
// appends and syncs the journal, rewrites and compacts it, and writes every
// save. The network loop, which owns the world, only copies record images
// into the writer's queue and never waits for the writer.
#pragma once
#include <functional>
#include <string>

#include "platform/types.h"

struct user;

// server.db's journal, beside it.
constexpr const char* JOURNAL_PATH = "server.journal";

// ---- load ----

// Reads server.db (or `path`) into the registry, which must be empty. A
// symbolic link is followed here, once: later saves replace the file it
// names and keep the link. No file: no accounts, silently. Any other failure
// to open or read it prints one line and refuses every later save, so the
// file is never replaced by the accounts that could be read.
void user_load();
void user_loadFrom(const char* path);
// Records of the last load whose marker was wrong (each is loaded anyway).
extern u32 user_loadCorrupted;
// The file the saves write: what server.db (or the path loaded) names.
const std::string& user_storePath();
// The error that stopped the last load before the file's end (saves are
// refused since), or 0.
int user_loadError();
// After a load that found corrupted records: copies the file as it is to
// `copy`, its path + ".corrupt-" + its CRC-32C in hex, before any save
// replaces it. A copy by that name already there (an earlier start on the
// same file) is kept and not written again (`already`). Returns 0 or an
// error, with `copy` naming the copy either way.
int user_keepCorruptCopy(std::string& copy, bool& already);

// Locks the directories that hold the files server.db and server.journal
// name, where those are not the working directory (whose server.lock the
// caller holds): two servers whose server.db or server.journal links to one
// file would take back each other's saves, or replay and set aside each
// other's journal. False (with the line printed) when another server holds
// one of those locks.
bool store_lockTarget();

// Start-up, after user_loadFrom(dbPath) (nullptr: the file user_load read)
// and before other threads use the registry: replays the journal at `path`
// on top of the registry and starts the writer. A journal that continues
// dbPath's contents is appended to; one whose entries are damaged is first
// copied aside (`path`.corrupt-<date>-<time>) and rewritten with what was
// replayed; one that belongs to another server.db, or is no journal, is
// moved aside (`path`.stale, never over an earlier one) and not applied. A
// journal that cannot be opened, read or replayed (no permission, no regular
// file, no memory) is left as it is, and every save is refused. Lines go to
// standard error. Returns false when the journal is off.
bool journal_open(const char* path = JOURNAL_PATH, const char* dbPath = nullptr);
// Writes what is queued, then stops the writer and closes the file. The
// journal stays on disk (a save empties it).
void journal_close();

// ---- mark a change ----

// A stored field of `u` changed. Call on the world's owner: it marks the registry as
// changed for the autosave and, when the journal is open, copies `u`'s
// record into the writer's queue (once per user until the next flush: a
// later change overwrites the copy).
void journal_mark(user* u);
// Changes not yet saved: the first change since the last save starts a
// one-minute timer, after which the writer saves.
void user_markDirty();
bool user_isDirty();
// True once the first unsaved change is more than `afterMs` old at `now`.
bool user_saveDue(u32 now, u32 afterMs);

// ---- flush ----

// Writes and syncs what is queued now (the writer does so within 200 ms of a
// change). Waits for the writer: never call it on the running loop.
void journal_flush();

// ---- save ----

// Writes the registry to the file loaded from (or to `path`) through a
// temporary file, fsync and rename, on the writer's thread; waits for it.
// Never call it on the running loop. On failure the old file is kept and one line
// ("UserSave:Error - Could not save server.db: ...") is printed to standard
// output. Returns true when the new contents are in place.
bool user_save();
bool user_saveTo(const char* path);
// The same save without waiting, for the running loop: `done` gets the
// outcome on the writer's thread (at once on the caller's when the writer
// cannot take it), so a caller on the loop posts its reply back to it.
void user_saveThen(std::function<void(bool saved)> done);
// Why the last save that failed failed (the text after "Could not save
// server.db: "); empty before any failure.
std::string user_saveFailure();

// True when the journal has grown past its size limit (a fraction of
// server.db, at least a few MiB) and a full save should fold it in. Answers
// true at most once a minute until a save has done so.
bool journal_compactionDue(u32 now);

// ---- back up ----

// Writes to `out`, atomically, one consistent server.db: the file at
// `dbPath` with the journal beside it applied, whole records only. Reads
// without locking a running server out. Returns 0, or an error with
// `problem` saying what went wrong.
int store_backup(const char* dbPath, const char* out, std::string& problem);

// ---- figures (the metrics exposition) ----

// Bytes written to the journal since the process started, and its size now.
// Safe from any thread.
u64 journal_bytesWritten();
u64 journal_fileSize();
