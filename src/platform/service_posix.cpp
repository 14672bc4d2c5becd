// POSIX has no service manager that programs register with: the systemd
// unit runs the server, and readiness goes through notify.h.
#include "platform/service.h"

const bool sys_serviceAvailable = false;
const char* const sys_serviceName = "tarnwick";

namespace {
const char* const onlyWindows =
    "service is a Windows command; on Linux the systemd unit (tarnwick.service) runs the server as a service";
}

bool sys_serviceInstall(const std::vector<std::string>&, std::string& err)
{
    err = onlyWindows;
    return false;
}

bool sys_serviceCheckAccess(const std::string&, std::string& err)
{
    err = onlyWindows;
    return false;
}

bool sys_serviceRemove(std::string& err)
{
    err = onlyWindows;
    return false;
}

int sys_serviceRun(const char*, const char*, std::string& err)
{
    err = onlyWindows;
    return -1;
}

bool sys_serviceChild(const char*, const char*, std::string& err)
{
    err = onlyWindows;
    return false;
}
