// Windows: the system's text for an error code.
#pragma once
#include <windows.h>

#include <string>

// The system's message for `err` without its closing full stop and line end;
// empty when the system has none (wine has no message texts).
std::string win32_systemText(DWORD err);
// The same, or "error <n>" when the system has no text.
std::string win32_errorText(DWORD err);
// The text for a Winsock error (a bind's, an open's, a name's): the system's,
// or on a system without texts the one POSIX has for it.
std::string win32_socketErrorText(int err);
