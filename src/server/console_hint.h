// Hints for the operator on standard error after a console line whose
// command did nothing useful: an unknown or mistyped command, missing words,
// a map number beyond the map total, a pattern given to "list". The console's
// own output is unchanged; a hint only adds a line elsewhere.
#pragma once
#include <string>

// The hint for `line`, or an empty text when the line needs none. Reads only
// the command words and the map total, so it needs no lock.
std::string console_hint(const char* line);
