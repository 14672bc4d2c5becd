// Windows has no notification socket: started by the service, the server
// tells it when it is ready instead (the service reports the stop itself).
#include "platform/notify.h"
#include "platform/private_win32.h"

bool notify_send(std::string_view state) { return state == "READY=1" && win32_serviceReady(); }
