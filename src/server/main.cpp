// Start-up: banner, configuration, maps, users, the exit save, the socket,
// the network thread; then the main thread becomes the console.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "accounts/database.h"
#include "net/loop.h"
#include "net/transport.h"
#include "platform/system.h"
#include "server/admin.h"
#include "server/config.h"
#include "server/console.h"
#include "world/map.h"

namespace {

void saveAtExit() { user_save(); }

// SIGINT, SIGTERM and SIGHUP end the server normally: the network thread
// finishes the datagram in hand, the users are saved and the process exits.
// The three are blocked in every thread and taken by one thread of their own,
// so a stop arrives wherever the other threads are waiting (the console in a
// read of its input, for one).
void stopOnSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([stops] {
        int sig = 0;
        while (sigwait(&stops, &sig) != 0) {
        }
        net_stopRequested.store(true);
        u64 one = 1;
        ssize_t r = write(net_wakeFd, &one, sizeof one);
        (void)r;
    }).detach();
}

[[noreturn]] void networkThread()
{
    net_listen();
    bool saved;
    {
        sys_lockGuard lock(cs);
        saved = user_save();
    }
    admin_close();
    std::fflush(stdout);
    _exit(saved ? 0 : 1);
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sys_print("Orlam's Tarnwick GameServer\n%s\n\n", server_webAddress);

    server_loadConfig("server.dat");
    if (server_mapTotal == 0) {
        sys_print("Server:Error - The map total of server.dat is 0; at least one map is needed\n");
        return 1;
    }
    if (!game_mapCreate(server_mapTotal)) {
        sys_print("Server:Error - Could not allocate %u maps\n", server_mapTotal);
        return 1;
    }
    game_mapLoadAll();
    user_load();
    std::atexit(saveAtExit);

    net_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    while (!net_init()) {
    }

    stopOnSignals();
    if (admin_open("admin.sock"))
        std::thread(admin_serve).detach();
    std::thread network(networkThread);

    console_loop();
    // End of input: the console stops, the network thread serves on until a
    // signal ends the process.
    network.join();
}
