// What tests reach of the platform beyond its headers. Production code never
// includes this header.
#pragma once
#include "platform/types.h"

// How often the test clock has been read so far.
u32 sys_tickReadsForTest();
