// Terminals are console windows. On a console the operator's line is edited
// here, from the console's key events (arrows, Home, End, Backspace, Delete,
// Esc, history with Up and Down), so that lines from other threads can go
// above the prompt and the prompt with what was typed come back below them,
// as the line editor does on POSIX. Pipes and files get the plain reads.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "platform/types.h"

bool sys_isTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }

void sys_terminalInit() {}  // no background process groups

namespace {

DWORD savedMode = 0;
std::atomic<bool> modeSaved{false};

// While a line is edited, text from other threads waits in `above`; the
// editing thread, woken through `wake`, writes it above the prompt.
std::mutex aboveLock;
std::condition_variable aboveShown;
std::string above;       // under aboveLock
bool editing = false;    // under aboveLock
bool editEnded = false;  // sys_editEnd was called, under aboveLock
u64 handed = 0;          // texts handed over, under aboveLock
u64 shown = 0;           // of those, written, under aboveLock
HANDLE wake = nullptr;

// The line being edited: touched by the editing thread only.
std::string prompt;
std::string typed;
std::size_t cursor = 0;
std::vector<std::string> history;
std::string draft;  // what was typed before the history was browsed

void writeConsole(const std::string& s)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        DWORD w = 0;
        if (!WriteFile(out, p, DWORD(n), &w, nullptr) || w == 0)
            return;
        p += w;
        n -= w;
    }
}

// Line feeds as the console wants them (what text mode would have made).
std::string crlf(const std::string& text)
{
    std::string s;
    s.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            s += '\r';
        s += c;
    }
    return s;
}

// The prompt and the typed text on the current line, the cursor in place.
void redraw()
{
    std::string s = "\r\x1b[K" + prompt + typed;
    if (cursor < typed.size())
        s += "\x1b[" + std::to_string(typed.size() - cursor) + "D";
    writeConsole(s);
}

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
        writeConsole("\r\x1b[K" + crlf(text));
        std::lock_guard<std::mutex> lock(aboveLock);
        if (!editEnded)
            redraw();
    }
    std::lock_guard<std::mutex> lock(aboveLock);
    shown = upTo;
    aboveShown.notify_all();
}

enum class keyResult { more, line, end };

// One key pressed: the line changes, or is done, or input ends (Ctrl+D or
// Ctrl+Z on an empty line, as the end of input on a console).
keyResult onKey(const KEY_EVENT_RECORD& k, std::size_t& browsing)
{
    switch (k.wVirtualKeyCode) {
    case VK_RETURN: return keyResult::line;
    case VK_BACK:
        if (cursor > 0)
            typed.erase(--cursor, 1);
        return keyResult::more;
    case VK_DELETE:
        if (cursor < typed.size())
            typed.erase(cursor, 1);
        return keyResult::more;
    case VK_LEFT: cursor -= cursor > 0; return keyResult::more;
    case VK_RIGHT: cursor += cursor < typed.size(); return keyResult::more;
    case VK_HOME: cursor = 0; return keyResult::more;
    case VK_END: cursor = typed.size(); return keyResult::more;
    case VK_ESCAPE:
        typed.clear();
        cursor = 0;
        return keyResult::more;
    case VK_UP:
    case VK_DOWN: {
        // The line being typed is kept while the history is browsed.
        const bool up = k.wVirtualKeyCode == VK_UP;
        if (up ? browsing == 0 : browsing >= history.size())
            return keyResult::more;
        if (browsing == history.size())
            draft = typed;
        browsing += up ? std::size_t(-1) : 1;
        typed = browsing < history.size() ? history[browsing] : draft;
        cursor = typed.size();
        return keyResult::more;
    }
    default: break;
    }
    const wchar_t c = k.uChar.UnicodeChar;
    if ((c == 4 || c == 26) && typed.empty())
        return keyResult::end;
    if (c < 0x20 || c == 0x7F)
        return keyResult::more;
    char bytes[8];
    int n = WideCharToMultiByte(GetConsoleCP(), 0, &c, 1, bytes, sizeof bytes, nullptr, nullptr);
    if (n > 0) {
        typed.insert(cursor, bytes, std::size_t(n));
        cursor += std::size_t(n);
    }
    return keyResult::more;
}

// Reads key events until the line is done or input ends; text handed over
// meanwhile goes above the prompt.
keyResult readKeys(HANDLE in)
{
    std::size_t browsing = history.size();
    for (;;) {
        HANDLE waits[2] = {in, wake};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            showAbove();
            continue;
        }
        if (r != WAIT_OBJECT_0)
            return keyResult::end;
        INPUT_RECORD events[64];
        DWORD n = 0;
        if (!ReadConsoleInputW(in, events, 64, &n))
            return keyResult::end;
        bool changed = false;
        for (DWORD i = 0; i < n; ++i) {
            if (events[i].EventType != KEY_EVENT || !events[i].Event.KeyEvent.bKeyDown)
                continue;
            for (WORD rep = 0; rep < std::max<WORD>(1, events[i].Event.KeyEvent.wRepeatCount); ++rep) {
                const keyResult kr = onKey(events[i].Event.KeyEvent, browsing);
                if (kr != keyResult::more)
                    return kr;
                changed = true;
            }
        }
        if (changed) {
            std::lock_guard<std::mutex> lock(aboveLock);
            if (!editEnded)
                redraw();
        }
    }
}

}  // namespace

bool sys_editAvailable()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

bool sys_editLine(const char* promptText, char* line, int size)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!wake)
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD before = 0, outMode = 0;
    GetConsoleMode(in, &before);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(out, &outMode))  // the redraws are ANSI sequences
        SetConsoleMode(out, outMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // Key events one at a time, no echo; Ctrl+C still stops the server.
    SetConsoleMode(in, ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS | (before & ENABLE_QUICK_EDIT_MODE));
    {
        // The prompt is drawn under the lock, so that sys_editEnd comes
        // either before it (no prompt under the last lines: this thread
        // waits for the process to end) or after it.
        std::unique_lock<std::mutex> lock(aboveLock);
        while (editEnded)
            aboveShown.wait(lock);
        prompt = promptText;
        typed.clear();
        cursor = 0;
        writeConsole(prompt);
        editing = wake != nullptr;
    }
    const keyResult r = readKeys(in);
    SetConsoleMode(in, before);
    std::string rest;
    u64 upTo;
    {
        std::lock_guard<std::mutex> lock(aboveLock);
        editing = false;
        rest.swap(above);
        upTo = handed;
        if (!editEnded)
            writeConsole("\r\n");  // the line is done: the cursor on a line of its own
    }
    writeConsole(crlf(rest));
    {
        std::lock_guard<std::mutex> lock(aboveLock);
        shown = upTo;
        aboveShown.notify_all();
    }
    if (r != keyResult::line)
        return false;
    std::memset(line, 0, std::size_t(size));
    std::strncpy(line, typed.c_str(), std::size_t(size) - 1);
    if (!typed.empty() && (history.empty() || history.back() != typed))
        history.push_back(typed);
    return true;
}

// Waits until the text is on the console, so that a writer that then
// reports it written (the last lines before an exit) tells the truth.
bool sys_editShowAbove(const char* text, std::size_t n)
{
    std::unique_lock<std::mutex> lock(aboveLock);
    if (!editing)
        return false;
    above.append(text, n);
    const u64 mine = ++handed;
    SetEvent(wake);
    aboveShown.wait(lock, [mine] { return shown >= mine; });
    return true;
}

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
        writeConsole("\r\n" + crlf(text));
    }
    std::lock_guard<std::mutex> lock(aboveLock);
    shown = upTo;
    aboveShown.notify_all();
}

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
