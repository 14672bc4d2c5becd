// The journal's file on POSIX: one descriptor, its size tracked, writes at the
// end with write(2), fsync(2) and ftruncate(2).
#include "platform/appendfile.h"
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

// Keeps a file's descriptor together with its length, so that appending needs no seek. The open
// functions take the starting size from fstat, writes go to that offset and advance it, and
// truncation pulls it back. Reads carry their own offset and leave the size alone. The tracked
// size is right only while nothing else changes the file's length. Closing releases both the
// descriptor and the record.
struct appendFile {
    int fd;
    u64 size;
};

namespace {

appendFile* openWith(const char* path, int flags, int* err)
{
    int fd = open(path, flags | O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = errno;
        close(fd);
        return nullptr;
    }
    appendFile* f = new (std::nothrow) appendFile{fd, u64(st.st_size)};
    if (!f) {
        *err = ENOMEM;
        close(fd);
    }
    return f;
}

}  // namespace

appendFile* appendFile_open(const char* path, int* err) { return openWith(path, 0, err); }

appendFile* appendFile_openExisting(const char* path, bool write, int* err)
{
    // Opening a FIFO for reading would otherwise wait for a writer; with O_NONBLOCK it returns at
    // once and the type can be checked.
    int fd = open(path, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = S_ISREG(st.st_mode) ? errno : APPENDFILE_NOT_REGULAR;
        close(fd);
        return nullptr;
    }
    // The flag was needed for the open alone; it is cleared once the file is known to be regular.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    appendFile* f = new (std::nothrow) appendFile{fd, u64(st.st_size)};
    if (!f) {
        *err = ENOMEM;
        close(fd);
    }
    return f;
}

appendFile* appendFile_create(const char* path, int* err)
{
    // The result is ignored because a missing file is normal; if something still stands there,
    // O_EXCL makes the open fail.
    unlink(path);
    return openWith(path, O_EXCL | O_NOFOLLOW, err);
}

int appendFile_readAt(appendFile* f, u64 offset, void* data, std::size_t len, std::size_t* got)
{
    *got = 0;
    char* p = static_cast<char*>(data);
    while (*got < len) {
        ssize_t n = pread(f->fd, p + *got, len - *got, off_t(offset + *got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Zero bytes means the end of the file: the call succeeds and `*got` stays below `len`.
        if (n == 0)
            break;
        *got += std::size_t(n);
    }
    return 0;
}

void appendFile_close(appendFile* f)
{
    if (!f)
        return;
    close(f->fd);
    delete f;
}

// A short write leaves the size where the bytes that did arrive end; the
// caller cuts them off with appendFile_truncate.
int appendFile_write(appendFile* f, const void* data, std::size_t len)
{
    const u8* p = static_cast<const u8*>(data);
    while (len > 0) {
        // Each round writes at the tracked size. From size 100, a 50-byte write that first takes
        // 30 goes on at 130 and ends at 150.
        ssize_t n = pwrite(f->fd, p, len, off_t(f->size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // No progress without an error would loop forever, so it is returned as a full disk.
        if (n == 0)
            return ENOSPC;
        p += n;
        len -= std::size_t(n);
        f->size += u64(n);
    }
    return 0;
}

// fdatasync also flushes a changed file length, which is needed to read appended bytes back, but
// may skip the timestamps.
int appendFile_sync(appendFile* f) { return fdatasync(f->fd) == 0 ? 0 : errno; }

int appendFile_truncate(appendFile* f, u64 size)
{
    if (ftruncate(f->fd, off_t(size)) != 0)
        return errno;
    // Changed after the cut has succeeded, so the next write starts exactly at the new end.
    f->size = size;
    return 0;
}


u64 appendFile_size(const appendFile* f) { return f->size; }

int appendFile_replace(const char* from, const char* to)
{
    if (rename(from, to) != 0)
        return errno;
    // An error from here comes after the rename has taken effect: `to` already names the new file.
    return sys_fileSyncDirectory(to);
}

int appendFile_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : errno; }

int appendFile_renameNew(const char* from, const char* to)
{
    // link fails when `to` exists, where rename would replace it. Between the two calls both names
    // lead to the same file, so an interruption loses nothing.
    if (link(from, to) != 0)
        return errno;
    unlink(from);
    return 0;
}

bool appendFile_exists(const char* path)
{
    // lstat looks at the name itself, so a link whose target is gone still counts as existing.
    struct stat st;
    return lstat(path, &st) == 0;
}

void appendFile_remove(const char* path) { unlink(path); }

bool appendFile_noSpace(int err) { return err == ENOSPC || err == EDQUOT; }

std::string appendFile_errorText(int err)
{
    return err == APPENDFILE_NOT_REGULAR ? std::string("not a regular file") : std::string(std::strerror(err));
}
