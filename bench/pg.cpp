// The PostgreSQL account store beside server.db, with PostgreSQL on this
// machine (scripts/pg-instance.sh, fsync on): 1,000,000 accounts loaded and
// answering, registrations and logins a second through each path, and the
// database stopped (SIGSTOP) for 5 s under play. Every process it starts is
// ended and every directory removed; progress on standard error, the table
// on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/digest.h"
#include "accounts/user.h"
#include "store/database.h"
#include "wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// TARNWICK_SOURCE_DIR has to be a string literal set by the build, since it is joined to the path
// at compile time.
const std::string script = TARNWICK_SOURCE_DIR "/scripts/pg-instance.sh";
// Shared by every account, so the records that accounts() writes and the logins sent later must
// both use it.
const char* const PASSWORD = "secret";

// The steady clock doesn't jump when the wall clock is set, so differences between two calls are
// usable as durations.
std::uint64_t nowUs()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

// Runs the command through the shell and blocks until it has ended. The exit status is dropped, so
// a caller can tell failure only by the output: a popen that fails and a command that prints
// nothing both give an empty string.
std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

bool writeFile(const std::string& path, const Bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may reach the disk only in fclose, so its result counts too. It stands first
    // in the condition so that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

// Builds the image of a server.db in memory: record i starts at byte i * USER_RECORD_SIZE. The
// password is the same for all, so its digest, taken over the 16-byte field padded with zeros, is
// computed once outside the loop.
Bytes accounts(std::uint32_t count)
{
    u8 field[16] = {};
    std::memcpy(field, PASSWORD, std::strlen(PASSWORD));
    u8 digest[8];
    util_digest(digest, field);
    Bytes out(std::size_t(count) * USER_RECORD_SIZE);
    for (std::uint32_t i = 0; i < count; ++i) {
        user u{};
        char name[16];
        bench::nameOf(name, "u", i);
        std::memcpy(u.name, name, std::strlen(name));
        std::memcpy(u.passHash, digest, 8);
        u.x = u.y = 3.0f;
        user_encodeRecord(&u, &out[std::size_t(i) * USER_RECORD_SIZE]);
    }
    return out;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning so that the server can bind that number itself.
std::uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Owns one server process and its directory. Pass it by reference: the destructor of a copy would
// kill the same process and delete the same directory. stop() may be called repeatedly, because it
// resets both members.
struct Server {
    pid_t pid = -1;
    std::string dir;
    std::uint16_t port = 0;
    ~Server() { stop(); }
    void stop()
    {
        // The test matters: pid is -1 before a start and after a failed fork, and kill(-1,
        // SIGKILL) would hit every process this user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Reaps the child, so the process is gone before its directory is removed.
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        dir.clear();
    }
    // Must be called before stop(), which deletes the file read here.
    std::string err() const { return run("cat " + dir + "/stderr.txt"); }
};

// A server in a fresh directory (server.db `db` unless empty), with `args`;
// returns the microseconds from the fork to the moment it answers a login.
double start(Server& s, const Bytes& db, const std::vector<std::string>& args, int udp)
{
    char tmpl[] = "/tmp/tarnwick-bench-pg-XXXXXX";
    // Overwrites dir, and pid further down, so a Server used before has to be stopped first or its
    // process and directory are lost track of.
    s.dir = mkdtemp(tmpl);
    s.port = freePort();
    // The port goes in low byte first: 40000 is 0x9C40 and gives the bytes 64, 156.
    Bytes dat = {std::uint8_t(s.port), std::uint8_t(s.port >> 8), 1, 0, 0, 0, 1, 0, 0, 0};
    Bytes map = {64, 0, 64, 0, 64, 0};
    map.resize(map.size() + 64 * 64, 0);
    map.push_back(0);
    map.push_back(0);
    std::filesystem::create_directories(s.dir + "/map");
    writeFile(s.dir + "/server.dat", dat);
    writeFile(s.dir + "/map/0.esm", map);
    if (!db.empty())
        writeFile(s.dir + "/server.db", db);
    // Taken after the files are written, so preparing them is not part of the measured start.
    const std::uint64_t t0 = nowUs();
    s.pid = fork();
    if (s.pid == 0) {
        // Has the kernel kill the server if the benchmark dies without reaching stop(); the
        // setting survives the execv below.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = open((s.dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((s.dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The server is given no path to its files, so it has to run inside the directory. _exit
        // leaves without flushing the stdio buffers copied from the parent.
        if (chdir(s.dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> argv = {const_cast<char*>("tarnwick-server"), const_cast<char*>("--register-limit"),
                                   const_cast<char*>("off"), const_cast<char*>("-q")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TARNWICK_SERVER_PATH, argv.data());
        _exit(127);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.port);
    std::uint8_t req[64], buf[512];
    char name[16];
    bench::nameOf(name, "u", 0);
    const int n = bench::buildLogin(req, 1, name, PASSWORD);
    // A datagram sent before the server has bound its port is lost, so the same login is sent
    // again after each wait of at most 5 ms, for up to 60 s. That wait also limits how finely the
    // start is timed.
    while (nowUs() < t0 + 60000000) {
        sendto(udp, req, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{udp, POLLIN, 0};
        if (poll(&p, 1, 5) == 1) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Both servers are spoken to through one socket, so the sender's port tells whose
            // answer this is. Any type from 247 up ends the wait, not just a successful login.
            if (got >= 20 && ntohs(from.sin_port) == s.port && bench::replyType(buf) >= 247)
                return double(nowUs() - t0);
        }
    }
    // The child is left running after a timeout; Server::stop() ends it.
    return -1;
}

// Discards replies left over from an earlier phase, which would otherwise be counted in the next
// one. MSG_DONTWAIT makes recv fail instead of block once the queue is empty.
void drain(int udp)
{
    std::uint8_t buf[2048];
    while (recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// `count` requests built by `build(i, out)`, at most `window` unanswered at
// once; returns requests answered a second (answers of types 247 to 255).
template <class Build>
double rate(const Server& s, int udp, std::uint32_t count, std::uint32_t window, Build build, std::uint32_t* answered)
{
    drain(udp);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.port);
    std::uint32_t sent = 0, got = 0;
    std::uint8_t req[128], buf[2048];
    const std::uint64_t t0 = nowUs();
    std::uint64_t lastAnswer = t0;
    // Gives up 5 s after the latest answer, so lost datagrams lower the count but can't hang the
    // run.
    while (got < count && nowUs() < lastAnswer + 5000000) {
        // With a window of 2000, the first turn sends 2000 requests; if 300 answers are then read,
        // the next sends 300 more. A lost request is not sent again and keeps its place in the
        // window.
        while (sent < count && sent - got < window) {
            int n = build(sent, req);
            sendto(udp, req, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++sent;
        }
        pollfd p{udp, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Empties the queue on each wakeup. recvfrom overwrites len, so it is set again before
        // every call.
        for (ssize_t n; (n = recvfrom(udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof from)
            if (n >= 20 && ntohs(from.sin_port) == s.port && bench::replyType(buf) >= 247) {
                ++got;
                lastAnswer = nowUs();
            }
    }
    *answered = got;
    // Measured up to the last answer, which leaves out the idle wait at the end: 50,000 answers,
    // the last after 2.5 s, make 20,000 a second.
    return double(got) / (double(lastAnswer - t0) / 1e6);
}

int udpSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 64 MiB each way so that bursts of replies can queue while requests are being sent;
    // the kernel may grant less, up to its own limit.
    int size = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// One logged-in user asks for its own info every millisecond for `ms`; the
// slowest reply in microseconds (-1: one never came).
double slowestInfo(const Server& s, int udp, int ms, const std::function<void(int)>& at)
{
    drain(udp);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.port);
    std::uint8_t req[128], buf[2048];
    char name[16];
    bench::nameOf(name, "u", 0);  // online since the start's probe
    int n = bench::buildLogin(req, 1, name, PASSWORD);
    sendto(udp, req, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint32_t uid = 0;
    std::uint8_t token[8] = {};
    for (std::uint64_t t = nowUs(); nowUs() < t + 5000000;) {
        pollfd p{udp, POLLIN, 0};
        // The uid and token are needed for the info requests below, hence the minimum of 28 bytes.
        if (poll(&p, 1, 100) == 1 && recv(udp, buf, sizeof buf, 0) >= 28 && bench::replyType(buf) == 247) {
            uid = bench::replyUid(buf);
            std::memcpy(token, bench::replyToken(buf), 8);
            break;
        }
    }
    double worst = 0;
    const std::uint64_t t0 = nowUs();
    int step = -1;
    for (std::uint32_t i = 1; nowUs() < t0 + std::uint64_t(ms) * 1000; ++i) {
        // Whole seconds elapsed, so 1,400,000 us gives 1. Starting step at -1 makes the callback
        // fire for second 0 too. It runs before sentAt is taken, so its own duration is not
        // charged to a reply.
        const int second = int((nowUs() - t0) / 1000000);
        if (second != step)
            at(step = second);
        n = bench::buildUserInfo(req, 1000 + i, uid, token, uid);
        const std::uint64_t sentAt = nowUs();
        sendto(udp, req, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        bool answered = false;
        while (!answered && nowUs() < sentAt + 1000000) {
            pollfd p{udp, POLLIN, 0};
            if (poll(&p, 1, 50) == 1)
                for (ssize_t k; (k = recv(udp, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                    if (bench::replyType(buf) == 246 && bench::replyStamp(buf) == 1000 + i)
                        answered = true;
        }
        // One request without an answer for about a second ends the whole measurement early.
        if (!answered)
            return -1;
        worst = std::max(worst, double(nowUs() - sentAt));
        // The pause follows the reply, so one request is outstanding at a time and a stall shows
        // up in full in a single measurement.
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    return worst;
}

}  // namespace

// Server a runs on server.db and b on PostgreSQL, both from the same records, so the import has to
// finish before b starts. Both stay up through the registration and login phases, which take turns
// on one socket.
int main(int argc, char** argv)
{
    std::uint32_t total = 1000000;
    // The login phase uses accounts 1 to 200,000, so a total below 200,001 makes it ask for some
    // that were not created.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--accounts" && i + 1 < argc)
            total = std::uint32_t(std::strtoul(argv[++i], nullptr, 10));
    char base[] = "/tmp/tarnwick-bench-pgdb-XXXXXX";
    std::string pgBase = mkdtemp(base);
    // mkdtemp creates the directory with mode 0700; this lets processes of other users reach what
    // is inside.
    chmod(pgBase.c_str(), 0755);
    const std::string pgDir = pgBase + "/pg";
    std::fprintf(stderr, "bench-pg: starting PostgreSQL (fsync on) in %s\n", pgDir.c_str());
    std::string uri = run("PG_INSTANCE_FSYNC=on " + script + " start " + pgDir);
    if (uri.empty()) {
        std::fprintf(stderr, "bench-pg: PostgreSQL did not start\n");
        return 1;
    }
    // Keeps the first line of the script's output; without a newline, find gives npos and the
    // whole string stays.
    uri = uri.substr(0, uri.find('\n'));
    std::fprintf(stderr, "bench-pg: %u accounts into server.db and the database\n", total);
    const Bytes db = accounts(total);
    writeFile(pgBase + "/import.db", db);
    std::uint64_t t = nowUs();
    // The quotes keep the shell from interpreting characters in the URI. run() returns once the
    // import has ended, so the time covers all of it.
    run(std::string(TARNWICK_DB_PATH) + " import " + pgBase + "/import.db '" + uri + "' 2>&1");
    const double importS = double(nowUs() - t) / 1e6;
    int udp = udpSocket();

    // A negative file value means there is no server.db figure, and the table shows "-" for it.
    struct row {
        const char* what;
        double file, pg;
        const char* goal;
    };
    std::vector<row> rows;
    Server a, b;
    std::fprintf(stderr, "bench-pg: load and first answer\n");
    double loadFile = start(a, db, {}, udp) / 1e6;
    double loadPg = start(b, {}, {"--store", uri}, udp) / 1e6;
    rows.push_back({"1,000,000 accounts: start to first answer (s)", loadFile, loadPg, "<= 3 s"});

    std::fprintf(stderr, "bench-pg: registrations\n");
    std::uint32_t ansA = 0, ansB = 0;
    const std::uint32_t regs = 50000;
    // The prefix "r" keeps these names apart from the "u" accounts already loaded. Both servers
    // can take the same names, since each has its own store.
    double regFile = rate(a, udp, regs, 2000, [](std::uint32_t i, std::uint8_t* out) {
        char name[16];
        bench::nameOf(name, "r", i);
        return bench::buildRegister(out, i + 1, name, PASSWORD);
    }, &ansA);
    double regPg = rate(b, udp, regs, 2000, [](std::uint32_t i, std::uint8_t* out) {
        char name[16];
        bench::nameOf(name, "r", i);
        return bench::buildRegister(out, i + 1, name, PASSWORD);
    }, &ansB);
    rows.push_back({"registrations a second", regFile, regPg, ">= 10,000/s"});
    std::fprintf(stderr, "bench-pg: registrations answered: %u and %u of %u\n", ansA, ansB, regs);

    std::fprintf(stderr, "bench-pg: logins\n");
    const std::uint32_t logins = 200000;
    auto login = [](std::uint32_t i, std::uint8_t* out) {
        char name[16];
        // Account 0 is skipped because the probe in start() has already logged it in.
        bench::nameOf(name, "u", 1 + i);
        return bench::buildLogin(out, i + 1, name, PASSWORD);
    };
    double logFile = rate(a, udp, logins, 8000, login, &ansA);
    double logPg = rate(b, udp, logins, 8000, login, &ansB);
    rows.push_back({"logins a second (distinct accounts)", logFile, logPg, ">= 50,000/s"});
    std::fprintf(stderr, "bench-pg: logins answered: %u and %u of %u\n", ansA, ansB, logins);

    // A server of its own, with one player online: the world tick of the
    // 200,000 logged in above would be what a reply waits for.
    std::fprintf(stderr, "bench-pg: the database stopped for 5 s\n");
    a.stop();
    b.stop();
    start(b, {}, {"--store", uri}, udp);
    // The baseline for the stalled run: the same requests for 2 s with nothing done to the
    // database.
    double calm = slowestInfo(b, udp, 2000, [](int) {}) / 1000;
    std::string pids = run(script + " pids " + pgDir);
    // The shell would take each new line as a separate command, so the pids have to stand on one
    // line after kill.
    std::replace(pids.begin(), pids.end(), '\n', ' ');
    // Of the 7 s, the first passes normally, the database is stopped from second 1 to second 6,
    // and the last shows the recovery.
    double stalled = slowestInfo(b, udp, 7000, [&](int second) {
        if (second == 1)
            run("kill -STOP " + pids + " 2>/dev/null");
        if (second == 6)
            run("kill -CONT " + pids + " 2>/dev/null");
    }) / 1000;
    // slowestInfo returns early when a reply is missing, so second 6 may not have been reached.
    // Without this the database could stay stopped; for a running process SIGCONT changes nothing.
    run("kill -CONT " + pids + " 2>/dev/null");
    // Read here because b.stop() deletes the log.
    const bool said = b.err().find("The database is not answering") != std::string::npos;
    rows.push_back({"slowest user info reply, database answering (ms)", -1, calm, ""});
    rows.push_back({"slowest user info reply, database SIGSTOPped 5 s (ms)", -1, stalled, "<= 5 ms"});

    std::printf("%-56s %12s %12s  %s\n", "", "server.db", "PostgreSQL", "goal");
    for (const row& r : rows) {
        char f[32] = "-";
        if (r.file >= 0)
            std::snprintf(f, sizeof f, "%.2f", r.file);
        std::printf("%-56s %12s %12.2f  %s\n", r.what, f, r.pg, r.goal);
    }
    std::printf("server said the database was not answering: %s\n", said ? "yes" : "NO");
    std::printf("import of %u accounts by tarnwick-db: %.1f s\n", total, importS);
    // The servers go first, then the database they use, and last the directory that holds it.
    a.stop();
    b.stop();
    run(script + " stop " + pgDir);
    std::filesystem::remove_all(pgBase);
    close(udp);
    return 0;
}
