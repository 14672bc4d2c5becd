// server.db: the user database of 81-byte records, written atomically.
#pragma once
#include <string>

#include "platform/types.h"

constexpr int USER_RECORD_SIZE = 81;
constexpr u8 USER_RECORD_MARKER = 0x18;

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

// Writes the registry to the file loaded from (or to `path`) through a
// temporary file, fsync and rename. Takes `cs` for a block of records at a
// time and writes with it free. Never call it holding `cs`: it could wait for
// a save that is waiting for `cs`. On failure the old file is kept and one line
// ("UserSave:Error - Could not save server.db: ...") is printed to standard
// output. Returns true when the new contents are in place.
bool user_save();
bool user_saveTo(const char* path);

// The autosave: a save like user_save on a thread of its own, so that the
// network thread does not wait for the disk. Returns false when none was
// started because the one before still runs. A failed save prints the
// failure line and leaves the changes unsaved. `path`: tests only.
bool user_saveInBackground(const char* path = nullptr);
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
