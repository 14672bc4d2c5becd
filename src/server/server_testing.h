// What tests reach of the server beyond its headers. Production code never
// includes this header.
#pragma once
#include <cstddef>

// Forgets the samples taken.
void history_resetForTest();

// Connections open now.
int admin_clientCountForTest();
// The most output any admin connection holds unsent.
std::size_t admin_unsentMostForTest();
// Closes every connection and the socket, and removes the file.
void admin_resetForTest();
