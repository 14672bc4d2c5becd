// Memory streams as a temporary file that the system deletes when it is
// closed (the C runtime has no stream onto memory). Its pages normally stay in
// the cache and never reach the disk.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/memfile.h"

bool sys_memOpen(sys_memFile& m)
{
    m = {};
    wchar_t dir[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"twk", 0, path) == 0)
        return false;
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DeleteFileW(path);
        return false;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return false;
    }
    m.f = _fdopen(fd, "w+b");
    if (!m.f) {
        _close(fd);
        return false;
    }
    return true;
}

std::string sys_memClose(sys_memFile& m)
{
    std::string out;
    if (m.f) {
        std::fflush(m.f);
        long size = std::ftell(m.f);
        if (size > 0 && std::fseek(m.f, 0, SEEK_SET) == 0) {
            out.resize(std::size_t(size));
            out.resize(std::fread(out.data(), 1, out.size(), m.f));
        }
        std::fclose(m.f);
    }
    m = {};
    return out;
}
