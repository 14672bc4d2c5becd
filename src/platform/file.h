// Files as the account store needs them: reads and appends, the lock that
// keeps a second server out of a directory, replacement of a whole file that
// a crash cannot tear, symbolic links and permissions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Every function returns 0 on success or an errno value (ENOENT, EACCES,
// EISDIR, EWOULDBLOCK, ...) on every platform; sys_fileErrorText gives the
// text of the failure lines.
std::string sys_fileErrorText(int err);

// The error of a path that names something other than a regular file or a
// directory (a FIFO, a device, a socket): refused before a byte is read.
constexpr int SYS_FILE_NOT_REGULAR = 0x2000F1F1;

// An open file: a descriptor or a handle; `handle` is -1 when none is open.
struct sys_file {
    std::intptr_t handle = -1;
};

// Opens `path` for reading without ever blocking. ENOENT when there is no
// such file, EISDIR for a directory, SYS_FILE_NOT_REGULAR for a FIFO or a
// device (never opened for long enough to block or to be read).
int sys_fileOpenRead(const char* path, sys_file& out);
// Reads `len` bytes, or fewer only at the end of the file; `got` is the count
// read, also when an error stops the read part way.
int sys_fileRead(sys_file& f, void* data, std::size_t len, std::size_t& got);
// Opens `path` for appending, creating it private to the server's user
// (mode 0600 whatever the umask) when it does not exist.
int sys_fileOpenAppend(const char* path, sys_file& out);
// Writes all `len` bytes (ENOSPC when the disk takes no more).
int sys_fileWrite(sys_file& f, const void* data, std::size_t len);
// Flushes what was written to the disk.
int sys_fileSync(sys_file& f);
// Closes the file (nothing when none is open). Returns the close's error.
int sys_fileClose(sys_file& f);

// Takes an exclusive lock on `path` without waiting, creating the file
// (0600) when missing. The lock is held while `out` stays open and is
// released by the system when the process ends, however it ends, so a crash
// leaves no stale lock. EWOULDBLOCK when another process holds it. A lock
// file the server may not write is locked for reading.
int sys_fileLock(const char* path, sys_file& out);

// The file that `path` names once symbolic links are followed (a relative
// link is taken from the directory of the link), or `path` itself when it is
// no link. A link to a missing file gives that file's path. ELOOP when links
// go round.
int sys_fileResolve(const std::string& path, std::string& out);

// Makes a rename in the directory of `path` durable (where the system needs
// that done apart from the rename itself).
int sys_fileSyncDirectory(const std::string& path);

// Replaces `path` whole: `fill` writes the new contents into a temporary file
// beside it (`path` + ".tmp"), which is synced to disk and renamed over
// `path`, then the directory is synced. A new file is private whatever the
// umask or the folder's inheritance (0600; on Windows an access list for its
// user, the system and the administrators); an existing one keeps its
// permissions or access list (and its owner where the system allows). `fill` returns 0 or an error, which abandons the
// replacement. On any failure before the rename `path` is untouched and the
// temporary file removed. A failed sync of the directory after the rename is
// reported too: the new contents are in place but may not survive a power cut.
// `beforeRename`, when given, runs once the temporary file is synced and
// closed, just before the rename (the store writes its journal there while a
// slow disk syncs).
int sys_fileReplace(const std::string& path, const std::function<int(sys_file&)>& fill,
                    const std::function<void()>& beforeRename = {});

// Whether only the file's owner (and, on Windows, the system and the
// administrators) may open `path`: POSIX no permission for group or others;
// Windows an access list that allows nobody else. False when it cannot be
// read.
bool sys_fileIsPrivate(const std::string& path);
