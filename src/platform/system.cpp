// Randomness, the operator's pause, the screen clear and flushed output.
#include "platform/system.h"

#include <poll.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdarg>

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

void sys_pause()
{
    // The prompt is not part of the console's output; it goes to stderr.
    std::fputs("Press Enter to continue . . .\n", stderr);
    int c;
    bool gotLine = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        if (c == '\n') {
            gotLine = true;
            break;
        }
    }
    if (!gotLine)
        poll(nullptr, 0, 1000);
}

void sys_cls(std::FILE* out)
{
    std::fputs("\x1b[H\x1b[2J\x1b[3J", out);
    std::fflush(out);
}

void sys_print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}
