// Randomness from getrandom, line-buffered output.
#include <sys/random.h>

#include <cerrno>

#include "platform/system.h"

bool sys_random(void* out, std::size_t len)
{
    u8* p = static_cast<u8*>(out);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

void sys_outputInit() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }
