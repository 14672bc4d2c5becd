// The wake handle is an eventfd that is never drained.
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
