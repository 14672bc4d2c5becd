// POSIX files: descriptors, flock, rename over the old file, readlink.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

int fdOf(const sys_file& f) { return int(f.handle); }

std::string directoryOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens `path` with `flags`. A file created here (O_EXCL) is made mode 0600
// whatever the umask.
int openFile(const char* path, int flags, sys_file& out)
{
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    if ((flags & O_EXCL) && fchmod(fd, 0600) != 0) {
        // Created 0600 or narrower by the umask: still private.
    }
    out.handle = fd;
    return 0;
}

}  // namespace

int sys_fileSyncDirectory(const std::string& path)
{
    int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (fsync(fd) != 0 && errno != EINVAL)  // EINVAL: the file system cannot sync directories
        err = errno;
    close(fd);
    return err;
}

std::string sys_fileErrorText(int err)
{
    return err == SYS_FILE_NOT_REGULAR ? std::string("not a regular file") : std::string(std::strerror(err));
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; a regular
// file is then read as usual, blocking.
int sys_fileOpenRead(const char* path, sys_file& out)
{
    sys_file f;
    if (const int err = openFile(path, O_RDONLY | O_NONBLOCK, f))
        return err;
    struct stat st;
    int err = fstat(fdOf(f), &st) != 0 ? errno
              : S_ISDIR(st.st_mode)      ? EISDIR
              : !S_ISREG(st.st_mode)     ? SYS_FILE_NOT_REGULAR
                                         : 0;
    const int flags = err ? -1 : fcntl(fdOf(f), F_GETFL);
    if (!err && (flags < 0 || fcntl(fdOf(f), F_SETFL, flags & ~O_NONBLOCK) != 0))
        err = errno;
    if (err) {
        sys_fileClose(f);
        return err;
    }
    out = f;
    return 0;
}

int sys_fileRead(sys_file& f, void* data, std::size_t len, std::size_t& got)
{
    got = 0;
    char* p = static_cast<char*>(data);
    while (got < len) {
        ssize_t n = read(fdOf(f), p + got, len - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return 0;
}

int sys_fileOpenAppend(const char* path, sys_file& out)
{
    // Created exclusively first, so that only a file made here is made private.
    int err = openFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, out);
    if (err != EEXIST)
        return err;
    return openFile(path, O_WRONLY | O_APPEND, out);
}

int sys_fileWrite(sys_file& f, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fdOf(f), p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)  // no progress: the disk takes no more
            return ENOSPC;
        p += n;
        len -= std::size_t(n);
    }
    return 0;
}

int sys_fileSync(sys_file& f) { return fsync(fdOf(f)) == 0 ? 0 : errno; }

int sys_fileClose(sys_file& f)
{
    if (f.handle < 0)
        return 0;
    int err = close(fdOf(f)) == 0 ? 0 : errno;
    f.handle = -1;
    return err == EINTR ? 0 : err;  // Linux closes the descriptor even then
}

int sys_fileLock(const char* path, sys_file& out)
{
    sys_file f;
    int err = openFile(path, O_RDWR | O_CREAT | O_EXCL, f);
    if (err == EEXIST)
        err = openFile(path, O_RDWR, f);
    if (err == EACCES || err == EROFS || err == EPERM)
        err = sys_fileOpenRead(path, f);  // flock needs no write permission
    if (err)
        return err;
    int rc;
    do
        rc = flock(fdOf(f), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        err = errno;
        sys_fileClose(f);
        return err == EAGAIN ? EWOULDBLOCK : err;
    }
    out = f;
    return 0;
}

int sys_fileResolve(const std::string& path, std::string& out)
{
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n < 0) {
            if (errno == EINVAL || errno == ENOENT) {  // no link (any more), or nothing there
                out = at;
                return 0;
            }
            return errno;
        }
        target[n] = 0;
        if (target[0] == '/' || at.find('/') == std::string::npos)
            at = target;
        else
            at = directoryOf(at) + "/" + target;
    }
    return ELOOP;
}

int sys_fileReplace(const std::string& path, const std::function<int(sys_file&)>& fill,
                    const std::function<void()>& beforeRename)
{
    // One fixed name: a temporary left behind by a killed save is replaced by
    // the next one.
    const std::string temp = path + ".tmp";
    struct stat old;
    const bool replacing = stat(path.c_str(), &old) == 0;
    unlink(temp.c_str());
    sys_file f;
    int err = openFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, f);
    if (err)
        return err;
    // Private from its creation on: the old file's owner and permissions are
    // given to the new one before anything is written. Failing to do so is
    // not worth failing the save for: the new file stays private.
    if (replacing) {
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fdOf(f), old.st_uid, old.st_gid) != 0) {
        }
        if (fchmod(fdOf(f), old.st_mode & 07777) != 0) {
        }
    }
    err = fill(f);
    if (!err)
        err = sys_fileSync(f);
    int closed = sys_fileClose(f);
    if (!err)
        err = closed;
    if (!err && beforeRename)
        beforeRename();
    if (!err && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(temp.c_str());
        return err;
    }
    return sys_fileSyncDirectory(path);
}

bool sys_fileIsPrivate(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}
