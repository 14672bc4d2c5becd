// What the UDP layer says the same way on every platform.
#include "platform/udp.h"

const char* sys_sendErrorText(int sent)
{
    switch (sent) {
    case SYS_SEND_BUSY: return "queue full";
    case SYS_SEND_UNREACHABLE: return "unreachable";
    case SYS_SEND_INVALID: return "address cannot be sent to";
    default: return "send failed";
    }
}
