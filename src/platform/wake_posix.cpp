// The wake handle is an eventfd; a clear reads its count back to 0.
#include "platform/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

int sys_wakeOpen() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void sys_wakeSignal(int wake)
{
    if (wake < 0)
        return;
    std::uint64_t one = 1;
    ssize_t r = write(wake, &one, sizeof one);
    (void)r;
}

void sys_wakeClear(int wake)
{
    if (wake < 0)
        return;
    std::uint64_t count;
    ssize_t r = read(wake, &count, sizeof count);  // non-blocking: nothing to clear is fine
    (void)r;
}
