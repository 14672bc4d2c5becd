// A wake handle: another thread makes the network thread's wait in
// sys_udpWait return at once (its `wakeFd`).
#pragma once

// Returns the handle, or -1 when none can be made (waits then run to their
// time-out).
int sys_wakeOpen();
// Makes the handle readable: every later wait on it returns at once, until
// sys_wakeClear.
void sys_wakeSignal(int wake);
// Takes back every signal so far: waits on the handle wait again.
void sys_wakeClear(int wake);
