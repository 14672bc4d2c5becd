// Windows: the access list of the files that hold accounts.
#pragma once
#include <windows.h>

// What a new file holding accounts is created with: a protected access list
// that lets this process's user, the system and the administrators open it,
// and nobody else, as in a user's own profile folder; nothing is inherited
// from the folder it is in. Null, and so the folder's inheritance, when the
// list cannot be made.
SECURITY_ATTRIBUTES* win32_privateFile();
