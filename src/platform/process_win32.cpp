// Process figures on Windows: the working set and the kernel and user times.
#include <windows.h>
#include <psapi.h>

#include "platform/process.h"

bool sys_processRead(sys_processFigures& out)
{
    out = {};
    bool ok = true;
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        auto seconds = [](const FILETIME& t) {
            return double((u64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;  // 100 ns units
        };
        out.cpuSeconds = seconds(kernel) + seconds(user);
    } else {
        ok = false;
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        out.residentBytes = u64(pmc.WorkingSetSize);
    else
        ok = false;
    return ok;
}
