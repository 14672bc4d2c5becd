// Win32 files: handles, LockFileEx on the lock file, MoveFileExW over the old
// file with write-through. Errors are reported as the errno values the POSIX
// side gives, so the account store's failure lines read the same.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/private_win32.h"

namespace {

// The -1 of a closed sys_file converts to INVALID_HANDLE_VALUE.
HANDLE handleOf(const sys_file& f) { return reinterpret_cast<HANDLE>(f.handle); }

// Folds several Windows codes into one errno value, with EIO for whatever is not listed. Callers
// branch on the results: sys_fileLock retries for reading on EACCES, which a sharing violation
// also gives.
int errnoOf(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

// Call it straight after the failing call, since a later Win32 call may overwrite the thread's
// last error.
int lastError() { return errnoOf(GetLastError()); }

std::wstring wide(const std::string& s)
{
    // A length of -1 makes the count include the terminator: "abc" gives n = 4, and the resize
    // below cuts the string back to 3. A failed conversion gives n = 0 and ends as an empty
    // string.
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 1), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
    w.resize(std::wcslen(w.c_str()));
    return w;
}

std::string narrow(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n > 0 ? n : 1), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(std::strlen(s.c_str()));
    return s;
}

bool isDirectory(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Opens `path`; others may read, write, rename and delete it meanwhile, as
// on POSIX.
int openFile(const char* path, DWORD access, DWORD disposition, sys_file& out)
{
    std::wstring w = wide(path);
    HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW refuses a directory unless FILE_FLAG_BACKUP_SEMANTICS is given, so the
    // attributes are asked in order to report EISDIR as POSIX does.
    if (h == INVALID_HANDLE_VALUE)
        return isDirectory(w) ? EISDIR : lastError();
    out.handle = reinterpret_cast<std::intptr_t>(h);
    return 0;
}

// MoveFileExW, tried again for a moment while another program (a virus
// scanner, an indexer, a backup) has the target open.
bool moveOver(const std::wstring& from, const std::wstring& to)
{
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD err = GetLastError();
        // Attempts 0 to 20 make 21 tries with 20 sleeps of 50 ms, so about a second of waiting at
        // most. Other errors give up at once. No call follows the failed move, so the caller can
        // still read its error with lastError.
        if (attempt == 20 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION))
            return false;
        Sleep(50);
    }
}

// The string form of this process's user's SID, or empty.
std::wstring ownSid()
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return L"";
    // Holds a TOKEN_USER followed by the SID it points to, hence the alignment for a pointer. A
    // SID takes at most 68 bytes, so 512 is ample.
    alignas(8) char info[512];
    DWORD len = 0;
    bool ok = GetTokenInformation(token, TokenUser, info, sizeof info, &len);
    CloseHandle(token);
    LPWSTR sid = nullptr;
    if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &sid))
        return L"";
    std::wstring s(sid);
    LocalFree(sid);
    return s;
}

// Whether `sid` is one of those a private file admits.
bool admitted(PSID sid, PSID own)
{
    // `own` is null when the user's SID could not be had; then just the system and the
    // administrators match.
    return (own && EqualSid(sid, own)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

SECURITY_ATTRIBUTES* win32_privateFile()
{
    // Built on the first call and kept for the life of the process, so callers must not free the
    // descriptor. `sa` has to be set up before `made`, whose initializer fills in its descriptor.
    // A failure is remembered too: later calls return null again.
    static SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    static const bool made = [] {
        std::wstring sid = ownSid();
        if (sid.empty())
            return false;
        // "P" protects the list from entries inherited from the folder. The three entries grant
        // full file access to this user, the system (SY) and the administrators (BA), the same
        // three that admitted() accepts.
        std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")(A;;FA;;;SY)(A;;FA;;;BA)";
        return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &sa.lpSecurityDescriptor, nullptr) != 0;
    }();
    return made ? &sa : nullptr;
}

bool sys_fileIsPrivate(const std::string& path)
{
    // `dacl` points into the memory of `sd`, so `sd` may be freed only after the loop has finished
    // with the list.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = wide(path);
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return false;
    PSID own = nullptr;
    std::wstring ownText = ownSid();
    if (!ownText.empty())
        ConvertStringSidToSidW(ownText.c_str(), &own);
    bool ok = dacl != nullptr;  // no list at all lets everyone in
    // A single allow entry for anyone else settles the answer as false. Deny entries are passed
    // over, as they can only narrow access. An empty list admits nobody and so counts as private,
    // unlike a null one.
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            ok = false;
        else if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE)
            ok = admitted(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, own);
    }
    if (own)
        LocalFree(own);
    LocalFree(sd);
    return ok;
}

std::string sys_fileErrorText(int err)
{
    // SYS_FILE_NOT_REGULAR is no errno value, so strerror has no text for it. The other two are
    // spelled out to match the wording on Linux.
    switch (err) {
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case ELOOP: return "Too many levels of symbolic links";
    case SYS_FILE_NOT_REGULAR: return "not a regular file";
    default: return std::strerror(err);
    }
}

// Opening a pipe or a device never waits here; the type is checked before
// anything is read from it.
int sys_fileOpenRead(const char* path, sys_file& out)
{
    sys_file f;
    if (const int err = openFile(path, GENERIC_READ, OPEN_EXISTING, f))
        return err;
    // Pipes and character devices report other types. `out` is assigned only after this check, so
    // a refused file leaves the caller's sys_file untouched.
    if (GetFileType(handleOf(f)) != FILE_TYPE_DISK) {
        sys_fileClose(f);
        return SYS_FILE_NOT_REGULAR;
    }
    out = f;
    return 0;
}

int sys_fileRead(sys_file& f, void* data, std::size_t len, std::size_t& got)
{
    got = 0;
    char* p = static_cast<char*>(data);
    while (got < len) {
        // ReadFile takes a 32-bit count, so a request is split into pieces of at most 1 GiB: 2.5
        // GiB takes at least three calls. `got` grows after each piece and so stays right when a
        // later one fails.
        DWORD want = len - got > 0x40000000 ? 0x40000000 : DWORD(len - got);
        DWORD n = 0;
        if (!ReadFile(handleOf(f), p + got, want, &n, nullptr))
            return lastError();
        if (n == 0)
            break;
        got += n;
    }
    return 0;
}

int sys_fileOpenAppend(const char* path, sys_file& out)
{
    // Append access without FILE_WRITE_DATA makes the system put each write at the current end of
    // the file, so no seek is needed.
    return openFile(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, out);
}

int sys_fileWrite(sys_file& f, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        DWORD want = len > 0x40000000 ? 0x40000000 : DWORD(len);
        DWORD n = 0;
        if (!WriteFile(handleOf(f), p, want, &n, nullptr))
            return lastError();
        // Without this a write that makes no progress would loop forever.
        if (n == 0)
            return ENOSPC;
        p += n;
        len -= n;
    }
    return 0;
}

int sys_fileSync(sys_file& f) { return FlushFileBuffers(handleOf(f)) ? 0 : lastError(); }

int sys_fileClose(sys_file& f)
{
    if (f.handle == -1)
        return 0;
    int err = CloseHandle(handleOf(f)) ? 0 : lastError();
    // Reset even when CloseHandle fails, so a second close does nothing instead of closing a
    // handle value the system may have reused.
    f.handle = -1;
    return err;
}

int sys_fileLock(const char* path, sys_file& out)
{
    int err = openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, out);
    // LockFileEx accepts a handle with read access alone. OPEN_EXISTING, because this retry is for
    // a file that is there but may not be written.
    if (err == EACCES)
        err = openFile(path, GENERIC_READ, OPEN_EXISTING, out);
    if (err)
        return err;
    OVERLAPPED whole{};
    // The range is one byte at offset 0, the same for each process, which is enough to exclude the
    // others. Windows allows a lock beyond the end of a file, so an empty lock file works.
    if (!LockFileEx(handleOf(out), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        DWORD e = GetLastError();
        sys_fileClose(out);
        return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EWOULDBLOCK : errnoOf(e);
    }
    return 0;
}

int sys_fileResolve(const std::string& path, std::string& out)
{
    // Set first, so that each later return of 0 without a resolved target leaves `path` itself as
    // the answer.
    out = path;
    std::wstring w = wide(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    // Access 0 is enough to ask for the name. The open follows the link, and backup semantics let
    // it succeed when the target is a directory.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // A link to a missing file: the save creates the file it names,
        // which Windows cannot say without reading the link itself.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : errnoOf(e);
    }
    wchar_t target[32768];
    DWORD n = GetFinalPathNameByHandleW(h, target, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    // A result of 32768 or more means the buffer was too small; `path` then stands.
    if (n == 0 || n >= 32768)
        return 0;
    std::wstring t(target, n);
    // The longer prefix is tested first because it also begins with the shorter one.
    // \\?\UNC\host\share\f becomes \\host\share\f, and \\?\C:\d\f becomes C:\d\f.
    if (t.rfind(L"\\\\?\\UNC\\", 0) == 0)
        t = L"\\\\" + t.substr(8);
    else if (t.rfind(L"\\\\?\\", 0) == 0)
        t = t.substr(4);
    out = narrow(t);
    return 0;
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns once the rename is on
// disk: nothing is left to sync.
int sys_fileSyncDirectory(const std::string&) { return 0; }

int sys_fileReplace(const std::string& path, const std::function<int(sys_file&)>& fill,
                    const std::function<void()>& beforeRename)
{
    const std::wstring target = wide(path);
    const std::wstring temp = wide(path + ".tmp");
    // CREATE_NEW below fails on an existing file, so a temporary left by a killed save must go
    // first.
    DeleteFileW(temp.c_str());
    // The new file is as private as the one it replaces: it is made with
    // that file's access list; a file made for the first time takes the
    // private one, whatever the folder would hand down.
    PSECURITY_DESCRIPTOR oldSd = nullptr;
    PACL oldDacl = nullptr;
    SECURITY_ATTRIBUTES old{sizeof old, nullptr, FALSE};
    // Fails when there is no old file, leaving `oldSd` null, which selects the private list below.
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldDacl,
                              nullptr, &oldSd) == ERROR_SUCCESS)
        old.lpSecurityDescriptor = oldSd;
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, oldSd ? &old : win32_privateFile(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error is taken before LocalFree can change it. The access list was applied at creation,
    // so the old descriptor is no longer needed.
    int made = h == INVALID_HANDLE_VALUE ? lastError() : 0;
    if (oldSd)
        LocalFree(oldSd);
    if (made)
        return made;
    sys_file f;
    f.handle = reinterpret_cast<std::intptr_t>(h);
    int err = fill(f);
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // incomplete contents.
    if (!err && !FlushFileBuffers(h))
        err = lastError();
    // Closed whether or not `fill` succeeded: the handle was opened with no sharing, so neither
    // the move nor the deletion below would work while it is open. The first error is the one
    // reported.
    int closed = sys_fileClose(f);
    if (!err)
        err = closed;
    if (!err && beforeRename)
        beforeRename();
    if (!err && !moveOver(temp, target))
        err = lastError();
    if (err)
        DeleteFileW(temp.c_str());
    return err;
}
