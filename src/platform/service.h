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
// Before an install: the service runs as the system's own account, so this
// program, its folder and the working folder `dir` must be changeable by
// administrators only (access.h). False, with what to do in `err`, naming
// the first that others may change.
bool sys_serviceCheckAccess(const std::string& dir, std::string& err);
// Unregisters it. A running service goes once it has stopped.
bool sys_serviceRemove(std::string& err);
// Hands the process to the service manager. The service it runs starts this
// program again as "service child READY STOP" and the arguments that follow
// "service run" on this process's command line: a process of its own whose
// standard input reads nothing and whose standard output and standard error
// are pipes that this process copies into `outLog` and `errLog` in the
// working directory (each rotated by size). The service is reported running
// once the child signals READY (notify_send("READY=1")), a stop or shut-down
// control sets STOP, and the service stops with the child's exit status.
// Returns that status; -1, with the reason in `err`, when the process was
// not started by the service manager.
int sys_serviceRun(const char* outLog, const char* errLog, std::string& err);
// In the child: READY and STOP are the handles of the two events. STOP asks
// the server to stop as Ctrl+C does. False, with the reason in `err`, for
// handles that are not events.
bool sys_serviceChild(const char* ready, const char* stop, std::string& err);
