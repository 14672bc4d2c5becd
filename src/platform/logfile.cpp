/*
 * Appends to a log file while keeping its size in memory, so that no write has to ask the file
 * system. sys_logOpen comes first, as it sets the path, limit and count that sys_logWrite and
 * rotate work from. A rotation closes the file, shifts the older ones and opens the same path
 * anew.
 */
#include "platform/logfile.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

std::string older(const sys_logFile& log, int n) { return log.path + "." + std::to_string(n); }

int rotate(sys_logFile& log)
{
    sys_fileClose(log.file);
    std::error_code ec;
    std::filesystem::remove(older(log, log.keep), ec);
    // Goes from the highest number down so that no rename lands on a file still to be moved: with
    // keep 3, .2 becomes .3, then .1 becomes .2.
    for (int n = log.keep - 1; n >= 1; --n)
        if (std::filesystem::exists(older(log, n), ec))
            std::filesystem::rename(older(log, n), older(log, n + 1), ec);
    if (log.keep > 0)
        std::filesystem::rename(log.path, older(log, 1), ec);
    else
        std::filesystem::remove(log.path, ec);
    log.size = 0;
    return sys_fileOpenAppend(log.path.c_str(), log.file);
}

}  // namespace

int sys_logOpen(sys_logFile& log, const std::string& path, u64 limit, int keep)
{
    log.path = path;
    log.limit = limit;
    log.keep = keep;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    log.size = ec ? 0 : u64(size);
    return sys_fileOpenAppend(path.c_str(), log.file);
}

int sys_logWrite(sys_logFile& log, const char* data, std::size_t len)
{
    // An empty file takes even a write longer than the limit, whole.
    if (log.size > 0 && log.size + len > log.limit) {
        if (int err = rotate(log))
            return err;
    }
    if (log.file.handle == -1)
        return EBADF;
    log.size += len;
    return sys_fileWrite(log.file, data, len);
}

void sys_logClose(sys_logFile& log) { sys_fileClose(log.file); }
