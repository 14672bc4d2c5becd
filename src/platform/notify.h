// Readiness and stop notices for a service manager that started the server
// with a notification socket (a systemd unit of Type=notify).
#pragma once
#include <string_view>

// Sends `state` ("READY=1", "STOPPING=1") as one datagram to the socket that
// $NOTIFY_SOCKET names: a path, or an abstract socket when the name begins
// with '@'. Returns false when no socket is named or the send failed; the
// server runs on either way.
bool notify_send(std::string_view state);
