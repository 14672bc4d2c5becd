// The operator's pause and the screen clear.
#include "platform/system.h"

#include <chrono>
#include <cstdlib>
#include <thread>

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

// The ANSI sequence: cursor home, clear the screen and its scrollback. It
// travels with the rest of the console's output, in order, into a pipe or
// the admin socket as well.
void sys_cls(std::FILE* out)
{
    std::fputs("\x1b[H\x1b[2J\x1b[3J", out);
    std::fflush(out);
}
