// What tests reach of the core beyond its headers. Production code never
// includes this header.
#pragma once
#include <cstdio>

// The configuration as before server.dat was read, every counter zero, no
// job posted and the caller the world's owner: the core as in a fresh process.
void core_resetForTest();
// No job posted, and the caller the world's owner (core/owner.h).
void world_resetForTest();
// The counters alone.
void metrics_resetForTest();

// Test hook: lines go to `to` instead of standard error.
void event_redirectForTest(std::FILE* to);
// Test hook: what goes to standard error goes to `to` instead (nullptr:
// standard error again).
void sys_errorRedirectForTest(std::FILE* to);
