// What tests reach of the world beyond its headers. Production code never
// includes this header.
#pragma once

// Forgets the recent chat lines.
void chat_resetRecentForTest();

// Failure injection for tests: the next `n` frequency allocations fail.
void map_failAllocationsForTest(int n);
