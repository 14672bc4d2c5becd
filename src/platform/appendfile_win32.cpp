// The journal's file on Windows: one handle, its size tracked, writes at the
// end with WriteFile, FlushFileBuffers and SetEndOfFile. Error codes are
// GetLastError values.
#include <windows.h>

#include <new>
#include <string>

#include "platform/appendfile.h"
#include "platform/error_win32.h"
#include "platform/private_win32.h"

// Pairs a file handle with the file's length, so that each append knows its offset without asking
// the system. The open functions end in `wrap`, which measures the file and takes over the handle.
// Reads and writes pass an explicit offset through `at`, in chunks that fit a DWORD, and do not
// rely on the handle's own position. Writes and truncation keep the size in step, which holds only
// while nothing else changes the file's length.
struct appendFile {
    HANDLE h;
    u64 size;
};

namespace {

std::wstring widen(const char* path)
{
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring w(n > 0 ? std::size_t(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, path, -1, w.data(), n);
    // The count includes the terminating null, which is dropped: "ab" gives 3 and a string of 2. A
    // failed conversion gives an empty string.
    w.resize(n > 0 ? std::size_t(n - 1) : 0);
    return w;
}

// The file of an open handle, its size known; the handle is closed on failure.
appendFile* wrap(HANDLE h, int* err)
{
    if (h == INVALID_HANDLE_VALUE) {
        *err = int(GetLastError());
        return nullptr;
    }
    LARGE_INTEGER size;
    // The error is read before CloseHandle, which could overwrite the thread's last error.
    if (!GetFileSizeEx(h, &size)) {
        *err = int(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    appendFile* f = new (std::nothrow) appendFile{h, u64(size.QuadPart)};
    if (!f) {
        *err = int(ERROR_NOT_ENOUGH_MEMORY);
        CloseHandle(h);
    }
    return f;
}

// Sharing leaves out FILE_SHARE_WRITE, so another open for writing fails while this handle lives;
// FILE_SHARE_DELETE still lets the file be renamed or deleted.
appendFile* openWith(const char* path, DWORD disposition, int* err)
{
    // A journal holds accounts: made private, as server.db is.
    return wrap(CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            win32_privateFile(), disposition, FILE_ATTRIBUTE_NORMAL, nullptr),
                err);
}

// Splits an offset into the two halves that ReadFile and WriteFile take: 0x100000005 becomes
// Offset 5 and OffsetHigh 1. On a handle opened without FILE_FLAG_OVERLAPPED this just sets the
// position, and the call still finishes before it returns.
OVERLAPPED at(u64 offset)
{
    OVERLAPPED o{};
    o.Offset = DWORD(offset);
    o.OffsetHigh = DWORD(offset >> 32);
    return o;
}

}  // namespace

appendFile* appendFile_open(const char* path, int* err) { return openWith(path, OPEN_ALWAYS, err); }

appendFile* appendFile_openExisting(const char* path, bool write, int* err)
{
    // Looked at first through a handle that never blocks: a pipe or a device
    // is refused before anything is read from it.
    const DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = int(GetLastError());
        return nullptr;
    }
    const bool regular = GetFileType(h) == FILE_TYPE_DISK;
    // The probing handle is overlapped, so it can't serve the reads and writes below, which expect
    // their byte count on return. The file is opened a second time without that flag.
    CloseHandle(h);
    if (!regular) {
        *err = APPENDFILE_NOT_REGULAR;
        return nullptr;
    }
    return wrap(CreateFileW(widen(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                err);
}

appendFile* appendFile_create(const char* path, int* err)
{
    // A failed delete is not checked here: CREATE_NEW refuses to open over whatever remains, and
    // that error reaches the caller.
    DeleteFileW(widen(path).c_str());
    return openWith(path, CREATE_NEW, err);
}

int appendFile_readAt(appendFile* f, u64 offset, void* data, std::size_t len, std::size_t* got)
{
    *got = 0;
    u8* p = static_cast<u8*>(data);
    while (*got < len) {
        const std::size_t left = len - *got;
        // ReadFile counts in a DWORD, so a request is cut into pieces of at most 1 GiB; 2.5 GiB
        // takes at least three rounds.
        DWORD chunk = left > 0x40000000u ? 0x40000000u : DWORD(left);
        DWORD done = 0;
        OVERLAPPED o = at(offset + *got);
        if (!ReadFile(f->h, p + *got, chunk, &done, &o)) {
            const DWORD e = GetLastError();
            // With an explicit offset, a read starting at or past the end fails with this code
            // instead of returning zero bytes. It is treated as a normal end, with `*got` telling
            // how much was read.
            if (e == ERROR_HANDLE_EOF)
                break;
            return int(e);
        }
        if (done == 0)
            break;
        *got += done;
    }
    return 0;
}

void appendFile_close(appendFile* f)
{
    if (!f)
        return;
    CloseHandle(f->h);
    delete f;
}

int appendFile_write(appendFile* f, const void* data, std::size_t len)
{
    const u8* p = static_cast<const u8*>(data);
    while (len > 0) {
        DWORD chunk = len > 0x40000000u ? 0x40000000u : DWORD(len);
        DWORD done = 0;
        OVERLAPPED o = at(f->size);
        if (!WriteFile(f->h, p, chunk, &done, &o))
            return int(GetLastError());
        // Without this, a write that makes no progress would repeat forever.
        if (done == 0)
            return int(ERROR_DISK_FULL);
        p += done;
        len -= done;
        // Advanced after each chunk, so if a later one fails the size still covers the bytes
        // written, and the caller can truncate back to its earlier size.
        f->size += done;
    }
    return 0;
}

// FlushFileBuffers needs a handle with write access, so a file opened with `write` false gets an
// error here.
int appendFile_sync(appendFile* f) { return FlushFileBuffers(f->h) ? 0 : int(GetLastError()); }

int appendFile_truncate(appendFile* f, u64 size)
{
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(size);
    // SetEndOfFile cuts at the handle's position, which must be moved first. Leaving it there is
    // harmless, since reads and writes bring their own offsets.
    if (!SetFilePointerEx(f->h, to, nullptr, FILE_BEGIN) || !SetEndOfFile(f->h))
        return int(GetLastError());
    f->size = size;
    return 0;
}


u64 appendFile_size(const appendFile* f) { return f->size; }

// MOVEFILE_WRITE_THROUGH returns once the rename is on the disk.
int appendFile_replace(const char* from, const char* to)
{
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : int(GetLastError());
}

int appendFile_rename(const char* from, const char* to)
{
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : int(GetLastError());
}

int appendFile_renameNew(const char* from, const char* to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, and the check and the
    // rename are a single call.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0) ? 0 : int(GetLastError());
}

bool appendFile_exists(const char* path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void appendFile_remove(const char* path) { DeleteFileW(widen(path).c_str()); }

// ENOSPC too: the writer's own errors (a short write) come as errno values.
bool appendFile_noSpace(int err)
{
    return err == int(ERROR_DISK_FULL) || err == int(ERROR_HANDLE_DISK_FULL) || err == ENOSPC;
}

std::string appendFile_errorText(int err)
{
    // The module's own code is handled first, because it doesn't come from GetLastError.
    return err == APPENDFILE_NOT_REGULAR ? std::string("not a regular file") : win32_errorText(DWORD(err));
}
