// The operator's pause, the screen clear and flushed output.
#include "platform/system.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/output.h"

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
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

unsigned sys_coresOfCpuMax(const char* line)
{
    char* end;
    unsigned long long quota = std::strtoull(line, &end, 10);
    if (end == line || quota == 0)
        return 0;  // "max", or no number
    const char* rest = end;
    unsigned long long period = std::strtoull(rest, &end, 10);
    if (end == rest || period == 0)
        return 0;
    unsigned long long cores = (quota + period - 1) / period;
    return cores > 0xFFFF ? 0xFFFF : unsigned(cores);
}

// Through the output queue once it runs: a line printed under `cs` never
// waits for a reader of standard output.
// The ANSI sequence: cursor home, clear the screen and its scrollback. It
// travels with the rest of the console's output, in order, into a pipe or
// the admin socket as well.
void sys_cls(std::FILE* out)
{
    std::fputs("\x1b[H\x1b[2J\x1b[3J", out);
    std::fflush(out);
}

void sys_print(const char* fmt, ...)
{
    char small[512];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n >= 0 && std::size_t(n) < sizeof small) {
        sys_outputWrite(small, std::size_t(n), false);
    } else if (n >= 0) {
        std::string big(std::size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        sys_outputWrite(big.data(), std::size_t(n), false);
    }
    va_end(again);
}
