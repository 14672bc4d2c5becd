// The service commands. "install" checks its options as a start would and
// registers them, with the working directory made absolute, after
// "service run"; the service manager starts that command line, which checks
// them again, goes to the working directory and starts the server there as
// "service child", its output in log files.
#include "server/service.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/service.h"
#include "server/options.h"

namespace {

const char* const OUT_LOG = "server.out.log";
const char* const ERR_LOG = "server.err.log";

int usage()
{
    std::fprintf(stderr, "usage: tarnwick-server service install [-C DIR] [options]\n"
                         "       tarnwick-server service remove\n");
    return 2;
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "tarnwick-server: %s\n", why.c_str());
    return 1;
}

int install(int argc, char** argv)
{
    serverOptions o;
    // argv[0] is "install": the options follow it as they follow the program.
    const int status = options_parse(argc, argv, o, stdout, stderr);
    if (status >= 0)
        return status;
    std::error_code ec;
    std::filesystem::path dir = o.dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(o.dir);
    dir = std::filesystem::absolute(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec))
        return fail("cannot work in '" + dir.string() + "': no such directory");
    std::vector<std::string> args = {"-C", dir.string()};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-C") || !std::strcmp(argv[i], "--dir"))
            ++i;
        else if (std::strncmp(argv[i], "--dir=", 6) != 0)
            args.push_back(argv[i]);
    }
    std::string err;
    if (!sys_serviceCheckAccess(dir.string(), err) || !sys_serviceInstall(args, err))
        return fail(err);
    if (!std::filesystem::exists(dir / "server.dat", ec))
        std::fprintf(stderr, "tarnwick-server: warning: %s has no server.dat: the defaults will be used\n",
                     dir.string().c_str());
    std::fprintf(stderr,
                 "tarnwick-server: service %s installed: it starts with Windows and works in %s "
                 "(output in %s and %s there); start it now with: net start %s\n",
                 sys_serviceName, dir.string().c_str(), OUT_LOG, ERR_LOG, sys_serviceName);
    return 0;
}

int run(int argc, char** argv)
{
    serverOptions o;
    const int status = options_parse(argc, argv, o, stdout, stderr);
    if (status >= 0)
        return status;
    // The logs are opened in the working directory, which the server
    // inherits.
    if (!o.dir.empty()) {
        std::error_code ec;
        std::filesystem::current_path(o.dir, ec);
        if (ec)
            return fail("cannot work in '" + o.dir + "': " + ec.message());
    }
    std::string err;
    const int ended = sys_serviceRun(OUT_LOG, ERR_LOG, err);
    return ended >= 0 ? ended : fail(err);
}

// The server as the service starts it: "service child READY STOP options".
int child(int argc, char** argv, int (*serve)())
{
    if (argc < 3)
        return usage();
    std::string err;
    if (!sys_serviceChild(argv[1], argv[2], err))
        return fail(err);
    const int status = options_parse(argc - 2, argv + 2, server_options, stdout, stderr);
    if (status >= 0)
        return status;
    return serve();
}

}  // namespace

int service_command(int argc, char** argv, int (*serve)())
{
    if (argc < 2 || std::strcmp(argv[1], "service") != 0)
        return -1;
    if (!sys_serviceAvailable) {
        std::string err;
        sys_serviceRemove(err);  // the platform's reason
        std::fprintf(stderr, "tarnwick-server: %s\n", err.c_str());
        return 2;
    }
    const char* what = argc > 2 ? argv[2] : "";
    if (!std::strcmp(what, "install"))
        return install(argc - 2, argv + 2);
    if (!std::strcmp(what, "run"))
        return run(argc - 2, argv + 2);
    if (!std::strcmp(what, "child"))
        return child(argc - 2, argv + 2, serve);
    if (!std::strcmp(what, "remove") && argc == 3) {
        std::string err;
        if (!sys_serviceRemove(err))
            return fail(err);
        std::fprintf(stderr, "tarnwick-server: service %s removed\n", sys_serviceName);
        return 0;
    }
    return usage();
}
