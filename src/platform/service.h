// The server as a system service where the system has a service manager
// that programs register with (Windows); on Linux the systemd unit and its
// notification socket (notify.h) do that work, and these calls say so.
#pragma once
#include <string>
#include <vector>

// False where the system has no such service manager (POSIX).
extern const bool sys_serviceAvailable;
// The service's name in the service manager.
extern const char* const sys_serviceName;

// Registers the service to start automatically with this program and `args`
// after "service run" on its command line. False, with the reason in `err`,
// when it cannot be registered.
bool sys_serviceInstall(const std::vector<std::string>& args, std::string& err);
// Unregisters it. A running service goes once it has stopped.
bool sys_serviceRemove(std::string& err);
// Hands the process to the service manager, which runs `body` as the
// service: standard input reads nothing, standard output and standard error
// go to `outLog` and `errLog` in the working directory that `body` sets
// (each rotated by size), and the stop and shut-down controls stop the
// server as Ctrl+C does. Returns only when the process was not started by
// the service manager (false, with the reason in `err`); otherwise the
// process ends with the status `body` returns or sys_exitNow is given.
bool sys_serviceRun(int (*body)(), const char* outLog, const char* errLog, std::string& err);
