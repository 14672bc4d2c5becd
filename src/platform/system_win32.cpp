// Randomness from BCryptGenRandom, the screen clear through the console API,
// buffered output flushed by its writers.
#include <windows.h>
#include <bcrypt.h>

#include <io.h>

#include "platform/system.h"

bool sys_random(void* out, std::size_t len)
{
    u8* p = static_cast<u8*>(out);
    while (len > 0) {
        ULONG n = len > 0x10000000 ? 0x10000000 : ULONG(len);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        p += n;
        len -= n;
    }
    return true;
}

// A console window is cleared and its cursor put home, as the command
// interpreter's "cls" does; any other stream gets the ANSI sequence that the
// POSIX build writes.
void sys_cls(std::FILE* out)
{
    std::fflush(out);
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out != stdout || !GetConsoleScreenBufferInfo(h, &info)) {
        std::fputs("\x1b[H\x1b[2J\x1b[3J", out);
        std::fflush(out);
        return;
    }
    COORD home = {0, 0};
    DWORD cells = DWORD(info.dwSize.X) * DWORD(info.dwSize.Y);
    DWORD done;
    FillConsoleOutputCharacterW(h, L' ', cells, home, &done);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(h, home);
}

// Every writer of standard output flushes after its line or its command's
// output, so full buffering costs nothing in order and saves a system call
// per piece of a line.
void sys_outputInit() { std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16); }
