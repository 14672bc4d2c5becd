// Terminals are console windows. The console's own line editing and history
// (arrows, F7) serve the operator, so the plain reads are used everywhere.
#include <io.h>

#include "platform/terminal.h"

bool sys_isTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }

bool sys_editAvailable() { return false; }
bool sys_editLine(const char*, char*, int) { return false; }
