// The admin socket as a named pipe. Its name comes from the full path of the
// socket file the POSIX build would use (\\.\pipe\tarnwick-admin-<hash>), so a
// client that is given the same path finds it; no file is made. Only the
// server's own user may open it, and never from another machine.
//
// Descriptors are indexes into a table of pipe ends. Every end keeps one
// overlapped read (or, for the listening end, one ConnectNamedPipe) going, so
// sys_localPoll can wait for all of them at once on their events.
#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error_win32.h"
#include "platform/local.h"
#include "platform/types.h"
#include "platform/udp.h"

namespace {

constexpr DWORD PIPE_BUFFER = 64 * 1024;

struct PipeEnd {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool listener = false;
    bool blocking = true;
    // The read (or the wait for a client) under way, and what it gave.
    OVERLAPPED rov{};
    bool reading = false;
    bool readDone = false;
    bool broken = false;
    DWORD got = 0;
    DWORD taken = 0;
    char buf[4096];
    // The write under way; `out` holds its bytes until it completes.
    OVERLAPPED wov{};
    bool writing = false;
    std::string out;
    // The listening end: what the next instance is made with.
    std::wstring name;
    PSECURITY_DESCRIPTOR sd = nullptr;
};

std::mutex tableLock;
std::vector<std::unique_ptr<PipeEnd>> table;

PipeEnd* endOf(int fd)
{
    std::lock_guard<std::mutex> lock(tableLock);
    if (fd < 0 || std::size_t(fd) >= table.size())
        return nullptr;
    return table[std::size_t(fd)].get();
}

int addEnd(std::unique_ptr<PipeEnd> e)
{
    e->rov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    e->wov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    std::lock_guard<std::mutex> lock(tableLock);
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!table[i]) {
            table[i] = std::move(e);
            return int(i);
        }
    table.push_back(std::move(e));
    return int(table.size() - 1);
}


std::wstring pipeName(const char* path)
{
    wchar_t wide[MAX_PATH * 2];
    wchar_t full[MAX_PATH * 2];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH * 2) == 0)
        wide[0] = 0;
    DWORD n = GetFullPathNameW(wide, MAX_PATH * 2, full, nullptr);
    if (n == 0 || n >= MAX_PATH * 2)
        lstrcpynW(full, wide, MAX_PATH * 2);
    CharLowerW(full);
    // FNV-1a over the UTF-16 units of the lower-cased full path, with / and
    // \ taken as one.
    u64 hash = 14695981039346656037ull;
    for (const wchar_t* p = full; *p; ++p) {
        hash ^= u64(*p == L'/' ? L'\\' : *p);
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    wsprintfW(name, L"\\\\.\\pipe\\tarnwick-admin-%08lx%08lx", DWORD(hash >> 32), DWORD(hash));
    return name;
}

// A descriptor that lets this process's user, and nobody else, open the pipe.
PSECURITY_DESCRIPTOR ownUserOnly(DWORD& err)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        err = GetLastError();
        return nullptr;
    }
    alignas(8) char info[512];
    DWORD len = 0;
    bool ok = GetTokenInformation(token, TokenUser, info, sizeof info, &len);
    err = GetLastError();
    CloseHandle(token);
    if (!ok)
        return nullptr;
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &sid)) {
        err = GetLastError();
        return nullptr;
    }
    std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        err = GetLastError();
        return nullptr;
    }
    return sd;
}

HANDLE newInstance(PipeEnd& l, bool first)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, l.sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(l.name.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, &sa);
}

// Starts the next read, or for the listening end the wait for a client.
void startRead(PipeEnd& e)
{
    e.readDone = false;
    e.got = e.taken = 0;
    ResetEvent(e.rov.hEvent);
    BOOL ok = e.listener ? ConnectNamedPipe(e.h, &e.rov) : ReadFile(e.h, e.buf, sizeof e.buf, nullptr, &e.rov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (ok || err == ERROR_IO_PENDING) {
        e.reading = true;
    } else if (e.listener && err == ERROR_PIPE_CONNECTED) {
        e.reading = false;
        e.readDone = true;
    } else {
        e.reading = false;
        e.readDone = true;
        e.broken = true;
    }
}

// Collects a finished read, waiting for it when `wait`. True when the end has
// something for its reader (data, a client, or the end of the connection).
bool finishRead(PipeEnd& e, bool wait)
{
    while (e.reading) {
        DWORD got = 0;
        if (GetOverlappedResult(e.h, &e.rov, &got, wait ? TRUE : FALSE)) {
            e.reading = false;
            if (!e.listener && got == 0) {
                startRead(e);
                continue;
            }
            e.readDone = true;
            e.got = got;
        } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
            return false;
        } else {
            e.reading = false;
            e.readDone = true;
            e.broken = !e.listener || GetLastError() != ERROR_PIPE_CONNECTED;
        }
    }
    return e.readDone;
}

// True when no write is under way any more (it is collected).
bool finishWrite(PipeEnd& e, bool wait)
{
    if (!e.writing)
        return true;
    DWORD put = 0;
    if (GetOverlappedResult(e.h, &e.wov, &put, wait ? TRUE : FALSE)) {
        e.writing = false;
        if (put != e.out.size())
            e.broken = true;
        return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE)
        return false;
    e.writing = false;
    e.broken = true;
    return true;
}

int addConnected(HANDLE h)
{
    auto e = std::make_unique<PipeEnd>();
    e->h = h;
    int fd = addEnd(std::move(e));
    startRead(*endOf(fd));
    return fd;
}

}  // namespace

int sys_localListen(const char* path, int, sys_localFailure& failure, std::string& reason)
{
    auto l = std::make_unique<PipeEnd>();
    l->listener = true;
    l->name = pipeName(path);
    DWORD err = 0;
    l->sd = ownUserOnly(err);
    if (!l->sd) {
        failure = sys_localFailure::create;
        reason = win32_errorText(err);
        return -1;
    }
    // A server that answers on the name keeps it (FILE_FLAG_FIRST_PIPE_INSTANCE
    // says so too, but not every implementation enforces it).
    HANDLE probe = CreateFileW(l->name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    bool answered = probe != INVALID_HANDLE_VALUE || GetLastError() == ERROR_PIPE_BUSY;
    if (probe != INVALID_HANDLE_VALUE)
        CloseHandle(probe);
    if (answered) {
        failure = sys_localFailure::listen;
        reason = "another server answers on it";
        LocalFree(l->sd);
        return -1;
    }
    l->h = newInstance(*l, true);
    if (l->h == INVALID_HANDLE_VALUE) {
        err = GetLastError();
        failure = sys_localFailure::listen;
        reason = err == ERROR_ACCESS_DENIED ? "another server answers on it" : win32_errorText(err);
        LocalFree(l->sd);
        return -1;
    }
    failure = sys_localFailure::none;
    int fd = addEnd(std::move(l));
    startRead(*endOf(fd));
    return fd;
}

int sys_localConnect(const char* path, std::string& reason)
{
    std::wstring name = pipeName(path);
    for (int attempt = 0;; ++attempt) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return addConnected(h);
        DWORD err = GetLastError();
        if (err != ERROR_PIPE_BUSY || attempt == 10 || !WaitNamedPipeW(name.c_str(), 1000)) {
            reason = win32_errorText(err);
            return -1;
        }
    }
}

int sys_localAccept(int listenFd)
{
    PipeEnd* l = endOf(listenFd);
    if (!l || !l->listener || !finishRead(*l, false))
        return -1;
    HANDLE next = newInstance(*l, false);
    HANDLE client = l->broken ? INVALID_HANDLE_VALUE : l->h;
    if (l->broken)
        CloseHandle(l->h);
    l->broken = false;
    l->h = next;
    if (next != INVALID_HANDLE_VALUE)
        startRead(*l);
    else
        l->readDone = false;  // no new instance: no more clients
    return client == INVALID_HANDLE_VALUE ? -1 : addConnected(client);
}

long sys_localRecv(int fd, void* buf, std::size_t size)
{
    PipeEnd* e = endOf(fd);
    if (!e)
        return 0;
    if (!finishRead(*e, e->blocking))
        return -1;
    if (e->broken)
        return 0;
    DWORD n = e->got - e->taken;
    if (n > size)
        n = DWORD(size);
    std::memcpy(buf, e->buf + e->taken, n);
    e->taken += n;
    if (e->taken == e->got)
        startRead(*e);
    return long(n);
}

long sys_localSend(int fd, const void* data, std::size_t len)
{
    PipeEnd* e = endOf(fd);
    if (!e || e->broken)
        return -1;
    if (!finishWrite(*e, e->blocking))
        return 0;
    if (e->broken)
        return -1;
    if (len > PIPE_BUFFER)
        len = PIPE_BUFFER;
    e->out.assign(static_cast<const char*>(data), len);
    if (!WriteFile(e->h, e->out.data(), DWORD(len), nullptr, &e->wov) && GetLastError() != ERROR_IO_PENDING) {
        e->broken = true;
        return -1;
    }
    e->writing = true;
    if (e->blocking && (!finishWrite(*e, true) || e->broken))
        return -1;
    return long(len);
}

bool sys_localSendAll(int fd, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    PipeEnd* e = endOf(fd);
    if (!e)
        return false;
    bool wasBlocking = e->blocking;
    e->blocking = true;
    bool ok = true;
    while (ok && len > 0) {
        long n = sys_localSend(fd, p, len);
        ok = n > 0;
        if (ok) {
            p += n;
            len -= std::size_t(n);
        }
    }
    e->blocking = wasBlocking;
    return ok;
}

bool sys_localSetNonBlocking(int fd)
{
    PipeEnd* e = endOf(fd);
    if (!e)
        return false;
    e->blocking = false;
    return true;
}

void sys_localClose(int fd)
{
    std::unique_ptr<PipeEnd> e;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        if (fd < 0 || std::size_t(fd) >= table.size())
            return;
        e = std::move(table[std::size_t(fd)]);
    }
    if (!e)
        return;
    if (e->h != INVALID_HANDLE_VALUE) {
        // A reply still on its way gets a moment to leave; the read is
        // abandoned. Both must be over before their buffers go.
        if (e->writing && WaitForSingleObject(e->wov.hEvent, 1000) != WAIT_OBJECT_0)
            CancelIoEx(e->h, &e->wov);
        if (e->reading)
            CancelIoEx(e->h, &e->rov);
        DWORD n;
        if (e->writing)
            GetOverlappedResult(e->h, &e->wov, &n, TRUE);
        if (e->reading)
            GetOverlappedResult(e->h, &e->rov, &n, TRUE);
        CloseHandle(e->h);
    }
    CloseHandle(e->rov.hEvent);
    CloseHandle(e->wov.hEvent);
    if (e->sd)
        LocalFree(e->sd);
}

void sys_localRemove(const char*) {}

int sys_localPoll(sys_pollItem* items, std::size_t count, int timeoutMs)
{
    for (int round = 0;; ++round) {
        int ready = 0;
        std::vector<HANDLE> events;
        for (std::size_t i = 0; i < count; ++i) {
            PipeEnd* e = endOf(items[i].fd);
            items[i].readable = !e || (!items[i].skipRead && finishRead(*e, false)) || (!e->listener && e->broken);
            items[i].writable = items[i].wantWrite && (!e || finishWrite(*e, false));
            if (items[i].readable || items[i].writable) {
                ++ready;
                continue;
            }
            if (e->reading && !items[i].skipRead && events.size() < MAXIMUM_WAIT_OBJECTS)
                events.push_back(e->rov.hEvent);
            if (items[i].wantWrite && e->writing && events.size() < MAXIMUM_WAIT_OBJECTS)
                events.push_back(e->wov.hEvent);
        }
        if (ready > 0 || round == 1)
            return ready;
        if (events.empty()) {
            if (timeoutMs < 0)
                return -1;  // nothing could ever become ready
            Sleep(DWORD(timeoutMs));
            return 0;
        }
        DWORD rc = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE,
                                          timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
        if (rc == WAIT_FAILED)
            return -1;
        if (rc == WAIT_TIMEOUT)
            return 0;
    }
}

bool sys_localPollsWithUdp() { return false; }

int sys_localPollWithUdp(int udpFd, int wakeFd, sys_pollItem* items, std::size_t count, int timeoutMs)
{
    for (std::size_t i = 0; i < count; ++i)
        items[i].readable = items[i].writable = false;
    return sys_udpWait(udpFd, wakeFd, timeoutMs);
}
