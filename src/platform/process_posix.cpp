// Process figures on Linux: resident pages from /proc/self/statm, CPU time
// from getrusage.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"

bool sys_processRead(sys_processFigures& out)
{
    out = {};
    bool ok = true;
    rusage ru{};
    // The two sources fail independently: when one cannot be read, its figure stays 0, the other
    // is still filled in, and the result is false.
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        out.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    else
        ok = false;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    // The second field counts pages, not bytes: 1000 resident pages of 4096 bytes give 4096000.
    if (f && std::fscanf(f, "%llu %llu", &size, &resident) == 2)
        out.residentBytes = u64(resident) * u64(sysconf(_SC_PAGESIZE));
    else
        ok = false;
    if (f)
        std::fclose(f);
    return ok;
}
