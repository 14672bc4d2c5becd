// The Windows build leaves the bots out: their loop waits on thousands of
// sockets at once through epoll, which Windows does not have.
#include "client/commands.h"
#include "common/cli.h"

const bool client_botsAvailable = false;

int client_bots(const clientOptions&, const botOptions&)
{
    tool_fail("bots is not part of the Windows build; run them from a Linux machine");
}
