// Start-up: banner, configuration, maps, users, the exit save, the socket,
// the network thread; then the main thread becomes the console.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "store/store.h"
#include "store/pg.h"
#include "core/config.h"
#include "core/events.h"
#include "core/output.h"
#include "core/owner.h"
#include "core/worker.h"
#include "net/loop.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "platform/file.h"
#include "platform/notify.h"
#include "platform/stop.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "platform/udp.h"
#include "platform/wake.h"
#include "server/admin.h"
#include "server/console.h"
#include "server/history.h"
#include "server/http.h"
#include "server/options.h"
#include "server/report.h"
#include "server/service.h"
#include "world/map.h"

namespace {

// One server per working directory: a second one would load the accounts,
// and its exit save would take back every change the first made meanwhile.
// The lock is taken before anything is read and lasts for the process's life.
bool lockDirectory()
{
    static sys_file lock;
    const int err = sys_fileLock("server.lock", lock);
    if (err == EWOULDBLOCK) {
        sys_print("Server:Error - Another server is running in this directory (server.lock is locked)\n");
        return false;
    }
    if (err)  // a directory the server may not write: its saves will say so
        sys_printError("Server:Warning - Could not lock server.lock: %s\n", sys_fileErrorText(err).c_str());
    return true;
}

void saveAtExit()
{
    sys_terminalRestore();
    const bool saved = user_save();
    event_writeHeldBack();
    report_saved(saved);
}

// The threads of the network loop and, where the loop cannot serve it, of the
// admin socket; each job runs until the process ends.
worker& networkWorker = *new worker;
worker& adminWorker = *new worker;

// Held from the bound port until the network thread runs, so that a stop
// in between waits for it; `serving` says whether it runs.
std::mutex startUp;
bool serving = false;  // under startUp

// A stop request (SIGINT, SIGTERM, SIGHUP; Ctrl+C or a closed console on
// Windows) ends the server normally: the network thread finishes the datagram
// in hand, the users are saved and the process exits. Before the port is
// bound (a busy port's "Press Enter" prompt) the stop saves and exits here,
// with the same shutdown line and status.
void requestStop()
{
    {
        std::lock_guard<std::mutex> lock(startUp);
        if (!serving) {
            // The start-up thread, the world's owner so far, is parked in a
            // prompt or binding the socket: the world is this thread's now.
            world_claim();
            const bool saved = user_save();
            event_writeHeldBack();
            report_saved(saved);
            sys_terminalRestore();
            // The shutdown line is queued like every other: it leaves
            // before the process does, within the same two seconds.
            sys_outputFlush(2000);
            sys_exitNow(saved ? 0 : 1);
        }
    }
    net_stopRequested.store(true);
    sys_wakeSignal(net_wakeFd);
}

[[noreturn]] void networkThread()
{
    net_listen();
    sys_editEnd();  // the shutdown lines, then the shell's prompt, below the console's
    notify_send("STOPPING=1");
    pg_close();  // what is queued for the database, then the leases go
    journal_flush();  // should the save fail, the journal holds everything
    const bool saved = user_save();
    journal_close();
    admin_close();
    event_writeHeldBack();
    report_saved(saved);
    sys_terminalRestore();
    // A standard output or standard error that nobody reads does not keep
    // the process: what is still queued for them after two seconds is left.
    sys_outputFlush(2000);
    sys_exitNow(saved ? 0 : 1);
}

// Start-up once server_options holds the command line (from main, or from
// "service child" in the server that a Windows service starts). A return
// ends the process with that status.
int serve()
{
    if (!server_options.dir.empty()) {
        std::error_code ec;
        std::filesystem::current_path(server_options.dir, ec);
        if (ec) {
            sys_printError("tarnwick-server: cannot work in '%s': %s\n", server_options.dir.c_str(),
                           ec.message().c_str());
            return 1;
        }
    }
    server_bindIp = server_options.bindIp;

    sys_outputInit();
    sys_terminalInit();
    sys_print("Orlam's Tarnwick GameServer\n%s\n\n", server_webAddress);
    if (!lockDirectory() || !store_lockTarget())
        return 1;
    // The HTTP port is taken before anything else: a start that cannot have
    // it ends here, at once and with status 1, holding nothing, so a service
    // manager restarts it.
    if (server_options.httpPort && !http_open(server_options.httpHost, server_options.httpPort))
        return 1;
    throttle_registration = {server_options.registerBurst, server_options.registerRate};
    if (throttle_registration.burst == 0)
        report_line("the registration limit is off (--register-limit off): any address may register any number "
                    "of accounts");

    server_loadConfig("server.dat");
    report_config("server.dat");
    if (server_mapTotal == 0) {
        sys_print("Server:Error - The map total of server.dat is 0; at least one map is needed\n");
        return 1;
    }
    if (!game_mapCreate(server_mapTotal)) {
        sys_print("Server:Error - Could not allocate %u maps\n", server_mapTotal);
        return 1;
    }
    game_mapLoadAll();
    report_maps();
    if (!server_options.store.empty()) {
        // The database holds the accounts; server.db and the journal stay
        // this server's local copy.
        net_wakeFd = sys_wakeOpen();
        const u32 leaseMs = server_options.leaseSeconds * 1000;
        pg_setLease(leaseMs, leaseMs / 6 < 500 ? 500 : leaseMs / 6);
        if (!pg_open(server_options.store, net_wakeFd))
            return 1;
    } else {
        user_load();
    }
    report_accounts();
    std::atexit(saveAtExit);

    if (net_wakeFd < 0)
        net_wakeFd = sys_wakeOpen();
    // Stops are taken from here on: the busy port's prompt below waits for
    // the operator, who may stop instead. The writers of standard output and
    // of events and the HTTP threads start later, with the signals blocked.
    if (!worker_takeStops(requestStop))
        sys_printError("Server:Warning - No thread to take stop signals: stop the server with the console\n");
    while (!net_init()) {
        if (std::feof(stdin) && !sys_isTerminal(stdin)) {
            // Nobody can press Enter: let a service manager's restart policy
            // decide rather than retrying for ever.
            report_line("standard input has ended and is no terminal: giving up on the port, exit status 1");
            std::fflush(stdout);
            sys_exitNow(1);
        }
        std::clearerr(stdin);  // a terminal's Ctrl+D: the next key counts again
    }
    std::unique_lock<std::mutex> starting(startUp);
    report_listening(server_bindIp, sys_udpLocalPort(server));
    sys_terminalSave();

    event_enable(!server_options.quiet);  // its writer starts with the stop signals blocked
    // After the stop signals are blocked, so that the writer of standard
    // output and the HTTP threads inherit the mask and a stop still reaches
    // the thread that saves; until here start-up printed straight out.
    sys_outputStart();
    // On the database the local copy starts as the database's accounts, so
    // that the journal (replayed into the database at the next start after
    // a crash) has a server.db to continue.
    if (pg_enabled())
        user_save();
    journal_open();  // its thread is started with the stop signals blocked
    if (server_options.httpPort) {
        http_serve();
        history_start();  // the page's plots of the last hour
    }
    if (admin_open("admin.sock")) {
        if (admin_canAttach()) {
            world_post(admin_attach);  // the first job of the network loop
        } else {
            worker_start(adminWorker, "admin");
            worker_post(adminWorker, admin_serve);
        }
    }
    // The world passes to the network thread: what the console, the admin
    // socket and the HTTP threads ask for from here on waits for its loop.
    world_release();
    worker_start(networkWorker, "net");
    worker_post(networkWorker, networkThread);
    serving = true;
    starting.unlock();
    // A service manager waiting for readiness learns it once the accounts
    // are loaded and the port is bound.
    notify_send("READY=1");

    console_loop();
    // End of input: the console stops, the network thread serves on until a
    // signal ends the process.
    if (sys_isTerminal(stdin))
        report_line("the console is closed (end of input); the server goes on serving. Run commands with "
                    "tarnwick-client admin \"COMMAND\" (admin.sock in this directory); stop it with Ctrl+C "
                    "or SIGTERM");
    // The network thread ends the process.
    while (!worker_idle(networkWorker, 1 << 30)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = service_command(argc, argv, serve);
    if (status >= 0)
        return status;
    status = options_parse(argc, argv, server_options, stdout, stderr);
    if (status >= 0)
        return status;
    return serve();
}
