// What tests reach of the core beyond its headers. Production code never
// includes this header.
#pragma once
#include <cstdio>

// The configuration as before server.dat was read, and every counter zero:
// the core as in a fresh process.
void core_resetForTest();
// The counters alone.
void metrics_resetForTest();

// Test hook: lines go to `to` instead of standard error.
void event_redirectForTest(std::FILE* to);
// Test hook: what goes to standard error goes to `to` instead (nullptr:
// standard error again).
void sys_errorRedirectForTest(std::FILE* to);
