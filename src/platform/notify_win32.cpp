// Windows has no notification socket: run as a service, the server reports
// the same two moments to the service control manager instead.
#include "platform/notify.h"
#include "platform/private_win32.h"

bool notify_send(std::string_view state)
{
    if (state == "READY=1")
        return win32_serviceReady();
    if (state == "STOPPING=1")
        return win32_serviceStopping();
    return false;
}
