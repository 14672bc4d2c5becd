// Figures about this process that its operating system keeps.
#pragma once
#include "platform/types.h"

struct sys_processFigures {
    u64 residentBytes;  // resident memory
    double cpuSeconds;  // user and system CPU time since the start
};

// Reads the figures of the running process. Returns false when the system
// could not tell (the fields are then 0).
bool sys_processRead(sys_processFigures& out);
