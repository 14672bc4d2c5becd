// Who may change a file or a folder besides the administrators: what a
// program that the system runs with its highest rights (a service as
// LocalSystem) checks of its own file, its folder and the folder it works
// in, since whoever may change those may run code with those rights.
#pragma once
#include <string>

// Sets `who` to an account or group other than the system, the
// administrators (and the system's installer), and the user running this,
// that may change `path` (write into it, delete or replace it, or change its
// permissions, an owner included): "" when there is none. False, with the
// reason in `err`, when its permissions cannot be read.
bool sys_accessOthersMayChange(const std::string& path, std::string& who, std::string& err);
