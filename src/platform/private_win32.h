// Windows: what the Win32 files share among themselves.
#pragma once
#include <windows.h>

// What a new file holding accounts is created with: a protected access list
// that lets this process's user, the system and the administrators open it,
// and nobody else, as in a user's own profile folder; nothing is inherited
// from the folder it is in. Null, and so the folder's inheritance, when the
// list cannot be made.
SECURITY_ATTRIBUTES* win32_privateFile();

// Asks the server to stop as Ctrl+C does (the stop handler of
// sys_stopTake, once); returns at once.
void win32_stopRequest();

// In the server that a service started: tells the service that the port is
// bound. False, and nothing done, in any other process.
bool win32_serviceReady();
