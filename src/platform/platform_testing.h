// What tests reach of the platform beyond its headers. Production code never
// includes this header.
#pragma once
#include <string>

#include "platform/types.h"

// How often the test clock has been read so far.
u32 sys_tickReadsForTest();

// Windows: the check of sys_accessOthersMayChange (access.h) on the owner
// and access list that `sddl` (a security descriptor string) describes, as
// if a file had them. False with the reason in `err` for a string that is
// none, and on POSIX.
bool sys_accessOthersInSddlForTest(const char* sddl, std::string& who, std::string& err);
