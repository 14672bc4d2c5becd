// The operator's pause and flushed output.
#include "platform/system.h"

#include <chrono>
#include <cstdarg>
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

void sys_print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}
