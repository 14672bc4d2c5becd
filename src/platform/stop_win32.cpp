// Ctrl+C, Ctrl+Break, closing the console window, logging off and shutting
// down all ask the server to stop. Windows calls the handler on a thread of
// its own.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/stop.h"

namespace {
void (*stopHandler)() = nullptr;
std::atomic<bool> stopping{false};

BOOL WINAPI onControl(DWORD event)
{
    if (!stopping.exchange(true)) {
        if (stopHandler)
            stopHandler();
    } else {
        std::fputs("Server:Warning - Already stopping: the process ends once the accounts are saved\n", stderr);
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Windows ends the process as soon as the handler returns from these;
    // waiting here leaves the network thread time to save and exit.
    Sleep(INFINITE);
    return TRUE;
}
}  // namespace

void sys_stopInstall(void (*onStop)())
{
    stopHandler = onStop;
    SetConsoleCtrlHandler(onControl, TRUE);
}
