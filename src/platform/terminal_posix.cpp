// Terminals through isatty; line editing through libedit when it was found.
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef TARNWICK_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

bool sys_isTerminal(std::FILE* f) { return isatty(fileno(f)) == 1; }

void sys_terminalInit() { std::signal(SIGTTIN, SIG_IGN); }

namespace {
termios savedTerminal;
std::atomic<bool> terminalSaved{false};
}  // namespace

void sys_terminalSave()
{
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0)
        terminalSaved = true;
}

// Only from the terminal's foreground: a process in the background would be
// stopped by the change (SIGTTOU), and its line editor never had the
// terminal anyway.
void sys_terminalRestore()
{
    if (terminalSaved.load() && tcgetpgrp(STDIN_FILENO) == getpgrp())
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

#ifdef TARNWICK_HAVE_LIBEDIT
// Only in the terminal's foreground: from the background the editor would
// change the terminal's modes under the shell.
bool sys_editAvailable()
{
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

bool sys_editLine(const char* prompt, char* line, int size)
{
    char* got = readline(prompt);
    if (!got)
        return false;
    std::memset(line, 0, std::size_t(size));
    std::strncpy(line, got, std::size_t(size) - 1);
    std::free(got);
    if (line[0])
        add_history(line);
    return true;
}
#else
bool sys_editAvailable() { return false; }
bool sys_editLine(const char*, char*, int) { return false; }
#endif
