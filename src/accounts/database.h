// server.db: the user database of 81-byte records, written atomically.
#pragma once
#include <cstdio>

#include "platform/types.h"

constexpr int USER_RECORD_SIZE = 81;
constexpr u8 USER_RECORD_MARKER = 0x18;

// Reads `path` (server.db) into the registry, which must be empty.
void user_load();
void user_loadFrom(const char* path);

// Writes the registry to server.db through a temporary file, fsync and rename.
// Takes `cs`. On failure the old file is kept and one line is printed to
// standard output. A file that could not be read to its end at start-up is
// never overwritten. Returns true when the new contents are in place.
bool user_save();
bool user_saveTo(const char* path);

// The autosave: takes the records under `cs` and writes them like
// user_saveTo on a thread of its own, so the network thread does not wait
// for the disk. Returns false when nothing was started (a write still
// running, or the failure line was printed). A failed write prints the
// failure line and leaves the changes unsaved. A later user_saveTo waits for
// a running write, and contents older than those in place are never written.
bool user_saveInBackground(const char* path);
// Returns once no background write is running.
void user_waitForSaves();
// Test hook: background writes wait, before they take the file, while held.
void user_holdBackgroundSavesForTest(bool hold);

// Encodes one record (81 bytes) / decodes the 80 bytes after the marker, of
// which only `len` are present; the rest stay as they are in `u`.
struct user;
void user_encodeRecord(const user* u, u8 out[81]);
void user_decodeRecord(user* u, const u8* fields, int len);

// Changes not yet saved: the first change since the last save starts a
// one-minute timer, after which the network thread saves.
void user_markDirty();
bool user_isDirty();
// True once the first unsaved change is more than `afterMs` old at `now`.
bool user_saveDue(u32 now, u32 afterMs);
// Forgets unsaved changes (with user_resetForTest).
void user_resetDirtyForTest();
