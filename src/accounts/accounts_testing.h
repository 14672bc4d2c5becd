// What tests reach of the accounts beyond their headers. Production code
// never includes this header.
#pragma once

// Empties the registry (tests and fuzzing only; records are leaked on purpose
// in production, never here). store_resetForTest also forgets the store's
// state.
void user_resetForTest();

// Failure injection for tests: the next `n` requests for registry memory fail.
// Each user_add is one request (it then returns nullptr), and so is each growth
// of the name index (which then gives way to walking the list).
void user_failAllocationsForTest(int n);
