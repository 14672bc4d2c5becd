// A file that grows at its end and is synced: the journal beside server.db.
// Errors are platform error codes; appendFile_errorText describes one.
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"

struct appendFile;

// Opens `path` for reading and appending, creating it readable by the owner
// only. Returns nullptr with `*err` set on failure.
appendFile* appendFile_open(const char* path, int* err);
// Creates `path` afresh (an existing file is cut to length 0), owner only.
appendFile* appendFile_create(const char* path, int* err);
void appendFile_close(appendFile* f);

// Each returns 0 or an error code.
int appendFile_write(appendFile* f, const void* data, std::size_t len);  // at the end
int appendFile_sync(appendFile* f);                                      // data to the disk
int appendFile_truncate(appendFile* f, u64 size);                         // back to `size` bytes
u64 appendFile_size(const appendFile* f);

// Renames `from` over `to` and makes the rename durable (syncs the directory).
int appendFile_replace(const char* from, const char* to);
// Renames without syncing (moving a refused file aside).
int appendFile_rename(const char* from, const char* to);
void appendFile_remove(const char* path);

std::string appendFile_errorText(int err);
