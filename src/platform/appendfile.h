// A file that grows at its end and is synced: the journal beside server.db.
// Errors are platform error codes; appendFile_errorText describes one.
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"

struct appendFile;

// The error of a file that is no regular file (a FIFO, a device, a
// directory): refused before anything is read from it.
constexpr int APPENDFILE_NOT_REGULAR = 0x2000F1F0;

// Opens `path` for reading and appending, creating it readable by the owner
// only. Returns nullptr with `*err` set on failure.
appendFile* appendFile_open(const char* path, int* err);
// Opens an existing `path` for reading (and appending when `write`) without
// ever blocking: a FIFO or device is refused with APPENDFILE_NOT_REGULAR
// before a byte is read.
appendFile* appendFile_openExisting(const char* path, bool write, int* err);
// Creates `path` afresh, owner only: whatever is left there (a file, a link)
// is removed first and the new file created exclusively, never through a link.
appendFile* appendFile_create(const char* path, int* err);
void appendFile_close(appendFile* f);
// Reads up to `len` bytes at `offset`; `*got` is the count read (short only at
// the end of the file).
int appendFile_readAt(appendFile* f, u64 offset, void* data, std::size_t len, std::size_t* got);

// Each returns 0 or an error code.
int appendFile_write(appendFile* f, const void* data, std::size_t len);  // at the end
int appendFile_sync(appendFile* f);                                      // data to the disk
int appendFile_truncate(appendFile* f, u64 size);                         // back to `size` bytes
u64 appendFile_size(const appendFile* f);

// Renames `from` over `to` and makes the rename durable (syncs the directory).
int appendFile_replace(const char* from, const char* to);
// Renames without syncing (moving a refused file aside).
int appendFile_rename(const char* from, const char* to);
// Renames `from` to `to` only when nothing is there (EEXIST, or the
// system's own code, otherwise): set-aside files never replace each other.
int appendFile_renameNew(const char* from, const char* to);
// True when something exists at `path`.
bool appendFile_exists(const char* path);
void appendFile_remove(const char* path);

std::string appendFile_errorText(int err);
// Whether `err` says the disk (or the user's quota) is full.
bool appendFile_noSpace(int err);
