// Terminals through isatty; line editing through libedit when it was found.
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/types.h"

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

namespace {

// While a line is edited, text from other threads waits in `above` and the
// editing thread, woken through the pipe, shows it above the prompt and
// draws the prompt and the typed text again.
std::mutex aboveLock;
std::condition_variable aboveShown;
std::string above;     // under aboveLock
bool editing = false;  // under aboveLock
bool editEnded = false;  // sys_editEnd was called: no more editing, under aboveLock
u64 handed = 0;        // texts handed over, under aboveLock
u64 shown = 0;         // of those, written to the terminal, under aboveLock
int wakePipe[2] = {-1, -1};

char* editedLine = nullptr;
bool lineDone = false;

void onLine(char* l)
{
    editedLine = l;
    lineDone = true;
    rl_callback_handler_remove();
}

void writeAll(const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= std::size_t(w);
    }
}

// Shows what waits above the prompt: the line is cleared, the text written,
// and the prompt with what was typed drawn again below it.
void showAbove()
{
    std::string text;
    u64 upTo;
    {
        std::lock_guard<std::mutex> lock(aboveLock);
        text.swap(above);
        upTo = handed;
    }
    if (!text.empty()) {
        writeAll("\r\x1b[K", 4);
        writeAll(text.data(), text.size());
    }
    std::lock_guard<std::mutex> lock(aboveLock);
    if (!text.empty() && !editEnded)
        rl_forced_update_display();
    shown = upTo;
    aboveShown.notify_all();
}

}  // namespace

// Waits until the text is on the terminal, so that a writer that then
// reports it written (the last lines before an exit) tells the truth.
bool sys_editShowAbove(const char* text, std::size_t n)
{
    std::unique_lock<std::mutex> lock(aboveLock);
    if (!editing)
        return false;
    above.append(text, n);
    const u64 mine = ++handed;
    if (write(wakePipe[1], "", 1) < 0) {
        // Full: a wake is pending anyway.
    }
    aboveShown.wait(lock, [mine] { return shown >= mine; });
    return true;
}

// From the thread that ends the process, while the editing thread may wait
// in poll: only the flag changes hands under the lock, and the one write
// below is all that reaches the terminal.
void sys_editEnd()
{
    std::string text;
    u64 upTo;
    {
        std::lock_guard<std::mutex> lock(aboveLock);
        editEnded = true;  // no prompt is drawn again
        if (!editing)
            return;
        editing = false;
        text.swap(above);
        upTo = handed;
    }
    writeAll("\r\n", 2);
    writeAll(text.data(), text.size());
    std::lock_guard<std::mutex> lock(aboveLock);
    shown = upTo;
    aboveShown.notify_all();
}

bool sys_editLine(const char* prompt, char* line, int size)
{
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    lineDone = false;
    editedLine = nullptr;
    {
        // The prompt is drawn under the lock, so that sys_editEnd comes
        // either before it (and no prompt is drawn under the last lines:
        // this thread waits for the process to end) or after it.
        std::unique_lock<std::mutex> lock(aboveLock);
        while (editEnded)
            aboveShown.wait(lock);
        rl_callback_handler_install(prompt, onLine);
        editing = wakePipe[0] >= 0;
    }
    bool ended = false;
    while (!lineDone && !ended) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (poll(fds, wakePipe[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            ended = true;
            break;
        }
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(wakePipe[0], drain, sizeof drain) > 0) {
            }
            showAbove();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A terminal that hung up is readable with nothing to read.
            int waiting = 0;
            if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting == 0)
                ended = true;
            else
                rl_callback_read_char();
        }
    }
    std::string rest;
    u64 upTo;
    {
        std::lock_guard<std::mutex> lock(aboveLock);
        editing = false;
        rest.swap(above);
        upTo = handed;
    }
    if (ended && !lineDone)
        rl_callback_handler_remove();
    writeAll(rest.data(), rest.size());  // the line is done: the cursor is on a line of its own
    {
        std::lock_guard<std::mutex> lock(aboveLock);
        shown = upTo;
        aboveShown.notify_all();
    }
    if (!lineDone || !editedLine)
        return false;
    std::memset(line, 0, std::size_t(size));
    std::strncpy(line, editedLine, std::size_t(size) - 1);
    std::free(editedLine);
    if (line[0])
        add_history(line);
    return true;
}
#else
bool sys_editAvailable() { return false; }
bool sys_editLine(const char*, char*, int) { return false; }
bool sys_editShowAbove(const char*, std::size_t) { return false; }
void sys_editEnd() {}
#endif
