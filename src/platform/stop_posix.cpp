// Stop signals blocked in every thread and taken by one thread (a worker of
// its own), so a stop arrives wherever the other threads are waiting (the
// console in a read of its input, for one).
#include "platform/stop.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>

namespace {
sigset_t stopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    return stops;
}
}  // namespace

void sys_stopBlock()
{
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void sys_stopTake(void (*onStop)())
{
    const sigset_t stops = stopSignals();
    int sig = 0;
    for (bool first = true;; first = false) {
        while (sigwait(&stops, &sig) != 0) {
        }
        if (first)
            onStop();
        else  // taken, so that it neither ends the save half way nor waits
            std::fprintf(stderr, "Server:Warning - Already stopping: the process ends once the accounts are saved\n");
    }
}
