// server.db's format: the user database of 81-byte records.
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"
#include "store/store.h"

struct sys_file;

constexpr int USER_RECORD_SIZE = 81;
constexpr u8 USER_RECORD_MARKER = 0x18;

// Encodes one record (81 bytes) / decodes the 80 bytes after the marker, of
// which only `len` are present; the rest stay as they are in `u`.
void user_encodeRecord(const user* u, u8 out[81]);
void user_decodeRecord(user* u, const u8* fields, int len);

// The writer's side of a save: every record of the list to `f`, a block of
// records at a time copied in a job on the world's owner and written from
// the caller's thread. `atStart` runs in the first job, just before the
// first block is copied (the save's cut); `between`, when given, after each
// block is written, outside the jobs.
// `size` and `crc` (CRC-32C) receive what was written. Returns 0 or an errno
// value.
int database_writeRecords(sys_file& f, u64& size, u32& crc, void (*atStart)(void*), void (*between)(void*),
                          void* arg);
// Whether the load left server.db's accounts incomplete (saves refused).
bool database_loadIncomplete();
// Forgets what the last load found (for store_resetForTest).
void database_forgetLoad();
