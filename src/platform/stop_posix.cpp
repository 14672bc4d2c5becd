// Stop signals blocked in every thread and taken by one thread of their own,
// so a stop arrives wherever the other threads are waiting (the console in a
// read of its input, for one).
#include "platform/stop.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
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
        for (bool first = true;; first = false) {
            while (sigwait(&stops, &sig) != 0) {
            }
            if (first)
                onStop();
            else  // taken, so that it neither ends the save half way nor waits
                std::fprintf(stderr, "Server:Warning - Already stopping: the process ends once the accounts are saved\n");
        }
    }).detach();
}
