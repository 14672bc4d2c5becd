// Stop signals blocked in every thread and taken by one thread of their own,
// so a stop arrives wherever the other threads are waiting (the console in a
// read of its input, for one).
#include "platform/stop.h"

#include <pthread.h>

#include <csignal>
#include <thread>

void sys_stopInstall(void (*onStop)())
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([stops, onStop] {
        int sig = 0;
        while (sigwait(&stops, &sig) != 0) {
        }
        onStop();
    }).detach();
}
