// Ctrl+C, Ctrl+Break, closing the console window, logging off and shutting
// down all ask the server to stop. Windows calls the handler on a thread of
// its own.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/private_win32.h"
#include "platform/stop.h"

namespace {
// The handler is installed before any thread starts; a stop that comes
// before the server takes stops waits in `pending` until it does.
std::mutex handlerLock;
void (*stopHandler)() = nullptr;  // under handlerLock
bool pending = false;             // under handlerLock
std::atomic<bool> stopping{false};

BOOL WINAPI onControl(DWORD event)
{
    win32_stopRequest();
    // The network thread saves and ends the process. Windows ends it as soon
    // as the handler returns from a close, log-off or shut-down, so the
    // handler waits here for that end; it waits for Ctrl+C too, so that the
    // process never ends while this thread is on its way out.
    (void)event;
    Sleep(INFINITE);
    return TRUE;
}
}  // namespace

void win32_stopRequest()
{
    if (!stopping.exchange(true)) {
        void (*handler)();
        {
            std::lock_guard<std::mutex> lock(handlerLock);
            handler = stopHandler;
            pending = handler == nullptr;
        }
        if (handler)
            handler();
    } else {
        std::fputs("Server:Warning - Already stopping: the process ends once the accounts are saved\n", stderr);
    }
}

void sys_stopBlock() { SetConsoleCtrlHandler(onControl, TRUE); }

void sys_stopTake(void (*onStop)())
{
    bool early;
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        stopHandler = onStop;
        early = pending;
        pending = false;
    }
    if (early)
        onStop();
}
