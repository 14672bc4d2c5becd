// Terminals are console windows. The console's own line editing and history
// (arrows, F7) serve the operator, so the plain reads are used everywhere.
#include <io.h>
#include <windows.h>

#include <atomic>

#include "platform/terminal.h"

bool sys_isTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }

void sys_terminalInit() {}  // no background process groups

bool sys_editAvailable() { return false; }
bool sys_editLine(const char*, char*, int) { return false; }
bool sys_editShowAbove(const char*, std::size_t) { return false; }
void sys_editEnd() {}

namespace {
DWORD savedMode = 0;
std::atomic<bool> modeSaved{false};
}  // namespace

void sys_terminalSave()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &savedMode))
        modeSaved = true;
}

void sys_terminalRestore()
{
    if (modeSaved.load())
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedMode);
}
