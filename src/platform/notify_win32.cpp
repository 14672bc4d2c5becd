// Windows has no notification socket: a service there reports through the
// service control manager, which this server does not use.
#include "platform/notify.h"

bool notify_send(std::string_view) { return false; }
