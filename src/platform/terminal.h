// The operator's terminal: whether a stream is one, and line editing with
// history where the system has it.
#pragma once
#include <cstdio>
#include <string>

bool sys_isTerminal(std::FILE* f);

// From here on, a read of the terminal by a server started in the background
// of an interactive shell (with &) fails, which the readers take as the end
// of their input, instead of stopping the whole process (POSIX: SIGTTIN).
void sys_terminalInit();

// `n` bytes of text as a terminal should show them: control bytes as \xNN,
// so that text from outside can neither drive the terminal nor start a line
// of its own; with `keepLines`, line feeds stay. Controls are C0 (below
// 0x20), DEL (0x7F) and C1 (0x80 to 0x9F), as a byte of its own or in UTF-8
// (0xC2 0x80 to 0xC2 0x9F); the bytes of any other UTF-8 character stay, as
// do other bytes from 0xA0 on.
std::string sys_terminalText(const char* text, std::size_t n, bool keepLines = false);
// The length of what starts at text[i] (of `n` bytes): one character to
// show as it is, or one control byte or sequence (`control` set) that
// sys_terminalText writes as \xNN for each of its bytes.
std::size_t sys_terminalRun(const unsigned char* text, std::size_t n, std::size_t i, bool& control);

// True when standard input and output are both a terminal and a line editor
// is available; the console then reads with sys_editLine.
bool sys_editAvailable();
// Shows `prompt` and reads one edited line into `line` (at most `size` - 1
// characters, NUL-terminated); a line with text goes into the history.
// Returns false at end of input.
bool sys_editLine(const char* prompt, char* line, int size);
// While sys_editLine waits for a line, shows `n` bytes of whole lines from
// another thread above the prompt, and the prompt and the text typed so far
// again below them; returns once the text is on the terminal. False
// (nothing done) when no line is being edited: the caller writes the text
// itself.
bool sys_editShowAbove(const char* text, std::size_t n);
// The process is ending: a line being edited is left as it stands and the
// cursor goes to a fresh line below it, so that the last lines and then the
// shell's prompt do not land on the console's prompt. Later text from other
// threads is written plainly.
void sys_editEnd();

// Keeps the settings of the terminal on standard input (when it is one), so
// that sys_terminalRestore can put them back on every way out of the process,
// also while a line editor has the terminal in its own mode.
void sys_terminalSave();
// Puts back what sys_terminalSave kept; does nothing when nothing was kept.
// Safe to call more than once and from any thread.
void sys_terminalRestore();
