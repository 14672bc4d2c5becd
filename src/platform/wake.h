// A wake handle: another thread makes the network thread's wait in
// sys_udpWait return at once (its `wakeFd`).
#pragma once

// Returns the handle, or -1 when none can be made (waits then run to their
// time-out).
int sys_wakeOpen();
// Makes the handle readable for good: every later wait on it returns at once.
void sys_wakeSignal(int wake);
