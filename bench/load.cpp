// End-to-end load driver: starts the real server binary (and a minimal
// reference UDP loop) on 127.0.0.1 in temporary directories, drives them with
// loopback clients and prints one table of results, each next to its goal.
// Every process it starts is ended before it returns; every phase is bounded
// in time. Progress goes to standard error, the table to standard output.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/database.h"
#include "accounts/digest.h"
#include "accounts/user.h"
#include "wire.h"

#ifndef TARNWICK_SERVER_PATH
#define TARNWICK_SERVER_PATH "tarnwick-server"
#endif
#ifndef TARNWICK_CLIENT_PATH
#define TARNWICK_CLIENT_PATH "tarnwick-client"
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
const char* const PASSWORD = "secret";
// Read through ms() for phase lengths, and directly by the phases that shorten their rounds or
// waits themselves. Quick runs keep the same goals, so their verdicts rest on fewer samples.
bool quick = false;  // --quick: every phase shortened (a smoke run)
const char* serverPath = TARNWICK_SERVER_PATH;  // --server PATH: another build's server
const char* clientPath = TARNWICK_CLIENT_PATH;  // --client PATH: the bots' tool
// Read in the child right after fork(), so a phase sets it just before starting a process and puts
// it back to -1 afterwards. A value of 0 or more wins over serverCpus in startServer().
int serverCpu = -1;              // the CPU the next server or reference is pinned to
cpu_set_t serverCpus;            // --server-cpus LIST: every server's CPUs (as taskset -c LIST)
bool serverCpusSet = false;
cpu_set_t clientCpus;            // --client-cpus LIST: the driver's and its clients' CPUs
bool clientCpusSet = false;
int probeCpu = -1;               // --probe-cpu N: the probe's thread alone there
std::vector<std::uint32_t> tickUsers = {1000, 10000};      // --tick-users LIST
std::vector<std::uint32_t> ceilingUsers = {20000, 40000};  // --ceiling-users LIST
// Null leaves the variable as the driver's own environment has it. phaseBots() sets this around
// startServer() and clears it straight after, so that later phases start their servers without it.
const char* serverRcvbuf = nullptr;  // TARNWICK_RCVBUF for the next server

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// A monotonic clock, so deadlines and latencies are not disturbed when the wall clock is adjusted.
// Differences between two calls are what the callers use. Anything compared with a kernel receive
// stamp needs realtimeNs() instead.
std::uint64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

// The server's tick count: the same monotonic clock in milliseconds, 32 bits.
std::uint32_t tickMs() { return std::uint32_t(nowNs() / 1000000u); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Scales a phase's duration for quick runs but keeps at least 200 ms: ms(10000) gives 1000,
// ms(3000) gives 300 and ms(2000) gives 200. Without --quick the value is returned unchanged.
int ms(int full) { return quick ? std::max(full / 10, 200) : full; }

// ---- files ------------------------------------------------------------------

void put16(Bytes& b, std::uint16_t v)
{
    // Low byte first, whatever the host's byte order: 64 becomes 0x40 0x00. put32() below follows
    // the same order.
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

// The result of fclose() counts as well as that of fwrite(), because buffered bytes may reach the
// file only at the close, and a full disk would then show up there. The file is closed even after
// a short write.
bool writeFile(const std::string& path, const Bytes& data)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// Reads in chunks until fread() returns nothing instead of asking for the size first, since files
// under /proc report a size of zero. A file that cannot be opened gives an empty string, which
// callers take as "no data".
std::string readFile(const std::string& path)
{
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// server.db with `count` offline accounts named prefix0000000 onwards, all
// with the same password, standing in map 0.
Bytes accountsFile(const char* prefix, std::uint32_t count)
{
    // The password is padded with zeros to the full 16-byte field before it is digested. The
    // digest is computed once and copied into each record, as the accounts share one password.
    u8 field[16] = {};
    std::memcpy(field, PASSWORD, std::strlen(PASSWORD));
    u8 digest[8];
    util_digest(digest, field);
    Bytes out(std::size_t(count) * USER_RECORD_SIZE);
    for (std::uint32_t i = 0; i < count; ++i) {
        user u{};
        char name[16];
        bench::nameOf(name, prefix, i);
        std::memcpy(u.name, name, std::strlen(name));
        std::memcpy(u.passHash, digest, 8);
        // Spreads the accounts over a 50 by 50 grid that starts at (3, 3), inside the 64 x 64 map.
        // Account 0 stands at (3, 3), account 49 at (52, 3), account 50 at (3, 4), and account
        // 2500 is back at (3, 3). runFleet() builds its moves from the same formula, so a user
        // stays near its starting place.
        u.x = 3.0f + float(i % 50);
        u.y = 3.0f + float(i / 50 % 50);
        user_encodeRecord(&u, &out[std::size_t(i) * USER_RECORD_SIZE]);
    }
    return out;
}

// Binds to port 0 so that the kernel picks an unused port, reads the number back with
// getsockname() and closes the socket again, which leaves the port free for the server to bind.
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

// ---- processes ----------------------------------------------------------------

struct Proc {
    // -1 means there is no process to signal or reap. Code that has already reaped the child
    // itself must set this back to -1 before endProc(), or the signal would go to a number that
    // may belong to another process.
    pid_t pid = -1;
    int in = -1;          // console input (server only)
    std::string dir;      // working directory (server only)
    std::uint16_t port = 0;
};

// Holds addresses, so a Proc must stay where it is from the moment it is entered until endProc()
// removes it. The phases keep theirs as local variables and end them before they return.
std::vector<Proc*> running;  // for the exit path

// Ends the process, closes its console, deletes its directory and takes it off the running list.
// Each step checks whether there is something to do, so it also cleans up a Proc whose start
// failed halfway, and a second call does nothing. Output files needed later must be read before
// this, since they live in the deleted directory.
void endProc(Proc& p, int sig = SIGTERM, int waitMs = 5000)
{
    if (p.pid > 0) {
        kill(p.pid, sig);
        std::uint64_t deadline = nowNs() + std::uint64_t(waitMs) * 1000000u;
        // Polls so that the wait can have a limit. A result of 0 means the child still runs; its
        // pid or an error ends the loop. After waitMs the process gets SIGKILL, and the blocking
        // waitpid() then reaps it so that no zombie is left.
        while (waitpid(p.pid, nullptr, WNOHANG) == 0) {
            if (nowNs() > deadline) {
                kill(p.pid, SIGKILL);
                waitpid(p.pid, nullptr, 0);
                break;
            }
            sleepMs(5);
        }
        p.pid = -1;
    }
    if (p.in >= 0)
        close(p.in);
    p.in = -1;
    if (!p.dir.empty()) {
        // The error_code overload keeps a failed removal from throwing, which would otherwise
        // break off the cleanup before the Proc leaves the running list.
        std::error_code ec;
        std::filesystem::remove_all(p.dir, ec);
        p.dir.clear();
    }
    running.erase(std::remove(running.begin(), running.end(), &p), running.end());
}

void endAll()
{
    // Ends because endProc() erases the entry it was given, so the list shrinks by at least one on
    // each turn. It takes the newest first.
    while (!running.empty())
        endProc(*running.back(), SIGKILL);
}

extern "C" void onSignal(int sig)
{
    for (Proc* p : running)
        if (p->pid > 0)
            kill(p->pid, SIGKILL);
    // With the default action restored, raising the signal again ends the driver by that signal,
    // so its parent sees the true cause of death and not an ordinary exit code.
    signal(sig, SIG_DFL);
    raise(sig);
}

std::size_t countOf(const std::string& s, const std::string& word)
{
    std::size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too. The
    // word must not be empty, as an empty one matches at each position.
    for (std::size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + 1))
        ++n;
    return n;
}

// The server's console is followed through its output file: each prompt printed so far is one
// occurrence of the text. The whole file is read on each call.
std::size_t prompts(const Proc& p) { return countOf(readFile(p.dir + "/stdout.txt"), "admin> "); }

// Checks about every 2 ms, which is also the resolution of the start-up and save times measured
// through it. It waits for at least `count` prompts in total, not for `count` new ones.
bool waitPrompts(const Proc& p, std::size_t count, int timeoutMs)
{
    std::uint64_t deadline = nowNs() + std::uint64_t(timeoutMs) * 1000000u;
    while (prompts(p) < count) {
        if (nowNs() > deadline)
            return false;
        sleepMs(2);
    }
    return true;
}

// Pins the calling thread (and the threads it starts later) to `cpu`, or to
// every CPU but `cpu` when `others` (of those --client-cpus names, if given).
void pinTo(int cpu, bool others = false)
{
    // On four CPUs, pinTo(3) gives {3} and pinTo(3, true) gives {0, 1, 2}. The --client-cpus list
    // narrows the second form but not the first, so a server can be pinned to a CPU outside that
    // list. With cpu -1 and `others` nothing is excluded, which is how pinAnywhere() undoes a
    // pinning.
    cpu_set_t set;
    CPU_ZERO(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < n; ++c)
        if ((c == cpu) != others && (!others || !clientCpusSet || CPU_ISSET(c, &clientCpus)))
            CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void pinAnywhere() { pinTo(-1, true); }

// A command the server is started under (strace's fault injection), or none.
std::vector<std::string> serverWrapper;

// A CPU list as taskset takes it ("10,11", "10-13"); false when it names none.
bool parseCpus(const char* list, cpu_set_t& set)
{
    CPU_ZERO(&set);
    for (const char* p = list; *p;) {
        char* end;
        // "10-13" is read as a = 10, then the part after the dash makes b = 13 and bits 10 to 13
        // are set. A single number keeps b equal to a. A range that runs backwards, such as "8-5",
        // sets no bit, and the count at the end then rejects the list if nothing else was named.
        long a = std::strtol(p, &end, 10), b = a;
        if (end == p || a < 0 || a >= CPU_SETSIZE)
            return false;
        if (*end == '-')
            b = std::strtol(end + 1, &end, 10);
        for (long c = a; c <= b && c < CPU_SETSIZE; ++c)
            CPU_SET(int(c), &set);
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return false;
    }
    return CPU_COUNT(&set) > 0;
}

// A list of numbers, "6000,8000".
std::vector<std::uint32_t> parseCounts(const char* list)
{
    std::vector<std::uint32_t> out;
    for (const char* p = list; *p;) {
        char* end;
        unsigned long n = std::strtoul(p, &end, 10);
        // Stops at the first thing that is not a number and keeps what came before: "6000,x" gives
        // just 6000. An empty result makes main() skip the phases that loop over the list.
        if (end == p)
            break;
        out.push_back(std::uint32_t(n));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

// Starts the server in a new temporary directory with a 64 x 64 open map and
// `db` as server.db (none when empty). Returns the ms until the first prompt,
// or a negative value when it did not come.
double startServer(Proc& p, const Bytes& db, std::uint32_t mapTotal = 1)
{
    // mkdtemp() replaces the X's in place, so this must be a writable array. From here on p.dir
    // records the directory, and a caller that gets a negative result still has to call endProc()
    // to have it removed.
    char tmpl[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return -1;
    p.dir = tmpl;
    p.port = freePort();
    Bytes dat;
    // server.dat is ten bytes: the port in two, then the version and the number of maps in four
    // each.
    put16(dat, p.port);
    put32(dat, 1);  // version
    put32(dat, mapTotal);  // maps
    Bytes map;
    put16(map, 64);
    put16(map, 64);
    // One zero byte for each of the 4096 cells follows the two dimensions, and two more zero bytes
    // end the file: 4 + 4096 + 2 = 4102 bytes.
    map.resize(map.size() + 64 * 64, 0);
    put16(map, 0);
    std::filesystem::create_directories(p.dir + "/map");
    if (!writeFile(p.dir + "/server.dat", dat) || (!db.empty() && !writeFile(p.dir + "/server.db", db)))
        return -1;
    // One map: an open 64 x 64; more: the demo world's maps.
    for (std::uint32_t m = 0; m < mapTotal; ++m) {
        std::string name = "/map/" + std::to_string(m) + ".esm";
        bool made = mapTotal == 1 ? writeFile(p.dir + name, map)
                                  : std::filesystem::copy_file(TARNWICK_SOURCE_DIR "/data/demo" + name, p.dir + name);
        if (!made)
            return -1;
    }
    int inPipe[2];
    if (pipe(inPipe) != 0)
        return -1;
    std::uint64_t start = nowNs();
    p.pid = fork();
    if (p.pid == 0) {
        // Ties the child to the driver: if the driver dies without running its cleanup, the kernel
        // kills the child. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(inPipe[0], 0);
        int out = open((p.dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((p.dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(inPipe[0]);
        close(inPipe[1]);
        // The directory changes before the exec, so the server finds its files by relative name.
        // It also means that a relative serverPath is resolved from the temporary directory.
        // _exit() is used on failure so that the child does not run the driver's own exit handlers
        // or flush its copied buffers.
        if (chdir(p.dir.c_str()) != 0)
            _exit(126);
        // One pinned CPU from a phase takes precedence over the --server-cpus list. With neither,
        // the server inherits the driver's own affinity.
        if (serverCpu >= 0)
            pinTo(serverCpu);
        else if (serverCpusSet)
            sched_setaffinity(0, sizeof serverCpus, &serverCpus);
        if (serverRcvbuf)
            setenv("TARNWICK_RCVBUF", serverRcvbuf, 1);
        // The bots register a thousand accounts from one address at once:
        // far beyond the server's registration limit, which is turned off.
        if (!serverWrapper.empty()) {
            // The wrapper's words come first and the server's command line after them, closed by
            // the null pointer that execvp() needs. The pointers refer to strings in
            // serverWrapper, which stay valid because the child has its own copy of the memory.
            std::vector<char*> args;
            for (std::string& a : serverWrapper)
                args.push_back(a.data());
            args.push_back(const_cast<char*>(serverPath));
            args.push_back(const_cast<char*>("--register-limit"));
            args.push_back(const_cast<char*>("off"));
            args.push_back(nullptr);
            execvp(args[0], args.data());
        } else {
            execl(serverPath, "tarnwick-server", "--register-limit", "off", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    // The parent keeps just the writing end. Closing the reading end here means that a write after
    // the server has gone fails at once, and does not fill a pipe nobody reads.
    close(inPipe[0]);
    p.in = inPipe[1];
    // Entered before the wait for the prompt, so that a server which hangs during start-up is
    // still killed by onSignal() or endAll().
    running.push_back(&p);
    if (!waitPrompts(p, 1, 20000))
        return -1;
    return double(nowNs() - start) / 1e6;
}

// Runs one console command; returns the ms until the next prompt.
double console(Proc& p, const char* line)
{
    // Counted before the command is written. If it were counted afterwards, a fast answer could
    // already be included and the wait would then be for a prompt that does not come.
    std::size_t before = prompts(p);
    std::string text = std::string(line) + "\n";
    std::uint64_t start = nowNs();
    if (write(p.in, text.data(), text.size()) != ssize_t(text.size()))
        return -1;
    if (!waitPrompts(p, before + 1, 20000))
        return -1;
    return double(nowNs() - start) / 1e6;
}

// The reference: one recvfrom and one sendto of 60 bytes per datagram, with
// the request's tag and stamp echoed so the client can match its replies.
Proc startReference()
{
    Proc p;
    // The socket is bound before the fork, so the parent knows the port at once and requests sent
    // before the child runs simply wait in the queue. The child keeps its inherited descriptor;
    // the parent closes its own below.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    p.port = ntohs(a.sin_port);
    p.pid = fork();
    if (p.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (serverCpu >= 0)
            pinTo(serverCpu);
        std::uint8_t in[256], out[60] = {};
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Also covers a failed recvfrom(), which returns -1. The first 12 bytes of a request
            // hold the tag and stamp that are echoed, and the type 246 goes in at offset 12, so
            // the clients accept this reply under the same test as one from the server.
            if (n < 20)
                continue;
            std::memcpy(out, in, 12);
            bench::put32(out + 12, 246);
            sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }
    // Reached by the parent alone, as the child stays in its loop until it is killed. The returned
    // Proc is not on the running list yet: the caller adds it once it has its final address.
    close(fd);
    return p;
}

// ---- what a process costs -------------------------------------------------------

// CPU time in ns of each thread of `pid`.
std::map<int, std::uint64_t> taskCpu(pid_t pid)
{
    std::map<int, std::uint64_t> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string s = readFile(base + "/" + e->d_name + "/schedstat");
        // The first number in schedstat is the time the thread has spent on a CPU, in nanoseconds.
        // A thread that ends between the directory listing and this read gives an empty string and
        // is left out.
        if (!s.empty())
            out[std::atoi(e->d_name)] = std::strtoull(s.c_str(), nullptr, 10);
    }
    closedir(d);
    return out;
}

struct CpuDelta {
    double totalMs = 0;   // all threads
    double busiestMs = 0; // the busiest thread
    double netMs = -1;    // the thread named "net" (-1: none is, an older build)
    double senderMs = 0;  // the busiest of the threads named "send..."
};

// What each thread of `pid` used between `a` and `b`; with a pid, the
// threads are also told apart by their names.
CpuDelta cpuBetween(const std::map<int, std::uint64_t>& a, const std::map<int, std::uint64_t>& b, pid_t pid = 0)
{
    CpuDelta d;
    for (const auto& [tid, ns] : b) {
        auto it = a.find(tid);
        // A thread missing from `a` started in between, so all its time counts. A thread that
        // ended before `b` was taken is not in `b` and adds nothing.
        double ms = double(ns - (it == a.end() ? 0 : it->second)) / 1e6;
        d.totalMs += ms;
        d.busiestMs = std::max(d.busiestMs, ms);
        if (!pid)
            continue;
        // The name is read now and not when the samples were taken, so the process must still be
        // alive. The kernel ends the name with a newline, which is why "net" is compared with one.
        std::string name = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
        if (name == "net\n")
            d.netMs = ms;
        else if (name.compare(0, 4, "send") == 0)
            d.senderMs = std::max(d.senderMs, ms);
    }
    return d;
}

// Datagrams the kernel dropped for want of room in a receive queue, on any
// socket of this network namespace (the clients' and the server's).
std::uint64_t udpRcvbufErrors()
{
    std::string s = readFile("/proc/net/snmp");
    std::size_t names = s.find("Udp: ");
    std::size_t values = names == std::string::npos ? names : s.find("Udp: ", names + 5);
    if (values == std::string::npos)
        return 0;
    std::string head = s.substr(names, s.find('\n', names) - names);
    std::size_t col = 0;
    // /proc/net/snmp has two lines that start with "Udp: ", one of names and one of values. The
    // column is found by name in the first: with "Udp: InDatagrams NoPorts InErrors OutDatagrams
    // RcvbufErrors" the match is at n = 4, so col becomes 5. If the name is absent, col stays 0
    // and the result is 0.
    for (std::size_t at = 0, n = 0; (at = head.find(' ', at)) != std::string::npos; ++at, ++n)
        if (head.compare(at + 1, 12, "RcvbufErrors") == 0)
            col = n + 1;
    // Starts just behind "Udp:" in the line of values. strtoull() skips the spaces and moves v on,
    // so after col rounds x holds the value under the wanted name.
    const char* v = s.c_str() + values + 4;
    std::uint64_t x = 0;
    for (std::size_t n = 0; n < col; ++n)
        x = std::strtoull(v, const_cast<char**>(&v), 10);
    return x;
}

// Datagrams dropped at the full receive queue of the UDP socket bound to
// `port` (the last column of /proc/net/udp).
std::uint64_t socketDrops(std::uint16_t port)
{
    std::string s = readFile("/proc/net/udp");
    std::uint64_t drops = 0;
    // Starts at the first newline and so passes over the heading line. Each turn works on the text
    // between one newline and the next, and a last line without a newline is taken to the end of
    // the string.
    for (std::size_t at = s.find('\n'); at != std::string::npos && at + 1 < s.size(); at = s.find('\n', at + 1)) {
        std::size_t end = s.find('\n', at + 1);
        std::string line = s.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // "  sl: LOCALADDR:PORT REMADDR:PORT ... drops", all in hex but drops.
        unsigned local = 0;
        if (std::sscanf(line.c_str(), " %*u: %*8[0-9A-Fa-f]:%4x", &local) != 1 || local != port)
            continue;
        // The line may be padded with spaces, so the last column is found from the right: first
        // its last character, then the space before it. A line that ends in "0 17  " gives 17.
        std::size_t last = line.find_last_not_of(' ');
        std::size_t first = line.find_last_of(' ', last);
        drops += std::strtoull(line.c_str() + first + 1, nullptr, 10);
    }
    return drops;
}

double rssMiB(pid_t pid)
{
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = s.find("VmRSS:");
    // The kernel gives this figure in kB, hence the division by 1024. A process that has gone
    // yields 0.
    return at == std::string::npos ? 0 : std::atof(s.c_str() + at + 6) / 1024.0;
}

// ---- client sockets ---------------------------------------------------------------

int clientSocket(std::uint16_t port, int rcvbuf = 1 << 20)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to a loopback port picked by the kernel, since sin_port is still 0 here. The same
    // structure then gets the server's port for connect(). A connected socket lets callers use
    // send() without an address, and the kernel passes on datagrams from that peer alone.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

constexpr int BATCH = 64;
constexpr int CLIENTS = 4;  // client threads of a closed loop

// Buffers for up to 64 datagrams moved with one system call. The message headers point into the
// object itself, so a copied or moved Batch would still refer to the buffers of the old one. Use
// one object for sending and another for receiving, as the load loops do: receive() overwrites
// data that add() has queued.
struct Batch {
    std::uint8_t data[BATCH][256];
    iovec iov[BATCH];
    mmsghdr msg[BATCH];
    int count = 0;

    Batch()
    {
        for (int i = 0; i < BATCH; ++i) {
            iov[i] = {data[i], sizeof data[i]};
            msg[i] = {};
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // Received datagrams: count and lengths in msg[i].msg_len.
    int receive(int fd)
    {
        // The lengths are put back to the full buffer size before each receive, because add()
        // stores the length of a request in the same field. A short length left there would cut
        // off received datagrams.
        for (int i = 0; i < BATCH; ++i)
            iov[i].iov_len = sizeof data[i];
        int n = recvmmsg(fd, msg, BATCH, MSG_DONTWAIT, nullptr);
        return n < 0 ? 0 : n;
    }
    // A request is built in two steps: write it to next(), then pass its length to add(). The
    // caller must call send() before count reaches BATCH and another request is begun, since
    // neither method checks for room.
    std::uint8_t* next() { return data[count]; }
    void add(int len) { iov[count++].iov_len = std::size_t(len); }
    void send(int fd)
    {
        for (int done = 0; done < count;) {
            int n = sendmmsg(fd, msg + done, unsigned(count - done), 0);
            if (n <= 0) {
                // A full socket buffer is a passing state: wait up to 1 ms for room and try the
                // same datagrams again. After another error the rest of the batch is dropped, and
                // the load loops see those requests as unanswered.
                if (errno == EAGAIN || errno == ENOBUFS) {
                    pollfd p{fd, POLLOUT, 0};
                    poll(&p, 1, 1);
                    continue;
                }
                break;
            }
            // sendmmsg() may take just part of the batch, so the next call goes on behind the
            // datagrams already sent.
            done += n;
        }
        count = 0;
    }
};

struct Percentiles {
    double p50us = 0, p99us = 0;
};

Percentiles percentiles(std::vector<std::uint32_t>& latNs)
{
    Percentiles p;
    if (latNs.empty())
        return p;
    auto at = [&](double q) {
        // For 1000 samples the median is element 500 and p99 element 990 in sorted order; the
        // min() keeps the index in range. nth_element() finds one such element without a full
        // sort, but it reorders the caller's vector.
        std::size_t k = std::min(latNs.size() - 1, std::size_t(q * double(latNs.size())));
        std::nth_element(latNs.begin(), latNs.begin() + std::ptrdiff_t(k), latNs.end());
        return double(latNs[k]) / 1000.0;
    };
    p.p50us = at(0.50);
    p.p99us = at(0.99);
    return p;
}

// Builds request number `i` (its stamp) into `out`; returns its length.
using BuildFn = int (*)(std::uint8_t* out, std::uint32_t i, const void* ctx);

struct LoadResult {
    double perSec = 0;
    std::uint64_t replies = 0, lost = 0;
    Percentiles lat;
    CpuDelta cpu;
    double cpuUsPerReply = 0;
};

// One client of a closed loop: its own socket and thread.
struct ClientRun {
    std::uint64_t replies = 0, lost = 0;
    std::vector<std::uint32_t> lat;
};

void closedClient(std::uint16_t port, int window, std::uint64_t measureFrom, std::uint64_t end, std::uint32_t want,
                  BuildFn build, const void* ctx, std::uint32_t stampBase, ClientRun& r)
{
    int fd = clientSocket(port);
    // Send times by the low 16 bits of the stamp. A slot is used again after 65536 further
    // requests, which is far more than the window holds, so a reply to a request in flight finds
    // its own time.
    std::vector<std::uint64_t> sentAt(65536);
    // Room for 4,194,304 samples up front, so that growing the vector does not cause pauses in the
    // measured time.
    r.lat.reserve(4 << 20);
    std::uint32_t stamp = stampBase;
    Batch out, in;
    // Sends n new requests and flushes whenever the batch is full. The send time is taken before
    // the request is built and batched, so the latency includes a short wait in this client's own
    // batch.
    auto refill = [&](int n) {
        for (int k = 0; k < n; ++k) {
            if (out.count == BATCH)
                out.send(fd);
            std::uint32_t s = stamp++;
            sentAt[s & 0xFFFF] = nowNs();
            out.add(build(out.next(), s, ctx));
        }
        out.send(fd);
    };
    int inFlight = window;
    refill(window);
    while (nowNs() < end) {
        bool measuring = nowNs() >= measureFrom;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            // Nothing for 50 ms: whatever was in flight is lost; start over.
            if (measuring)
                r.lost += std::uint64_t(inFlight);
            refill(window);
            continue;
        }
        int answered = 0;
        for (int n; (n = in.receive(fd)) > 0;) {
            std::uint64_t t = nowNs();
            for (int i = 0; i < n; ++i) {
                const std::uint8_t* d = in.data[i];
                if (in.msg[i].msg_len < 20 || bench::replyType(d) != want)
                    continue;
                ++answered;
                if (measuring) {
                    ++r.replies;
                    r.lat.push_back(std::uint32_t(
                        std::min<std::uint64_t>(t - sentAt[bench::replyStamp(d) & 0xFFFF], 0xFFFFFFFFu)));
                }
            }
            // Fewer than 64 datagrams means the queue was empty a moment ago, so another system
            // call would most likely bring nothing.
            if (n < BATCH)
                break;
        }
        // One new request for each answer keeps the number in flight steady: 16 per client with a
        // window of 64 and four clients.
        if (answered > 0)
            refill(answered);
    }
    close(fd);
}

// Keeps `window` requests in flight, shared by `clients` sockets each in its
// own thread, for `durationMs` after a warm-up of 300 ms, and counts the
// replies of type `want`.
LoadResult closedLoop(pid_t target, std::uint16_t port, int clients, int window, int durationMs, std::uint32_t want,
                      BuildFn build, const void* ctx)
{
    std::uint64_t start = nowNs();
    // The first 300 ms are left out so that thread start-up and cold caches do not count. The
    // clients and this thread share the same two instants, so replies and CPU time cover the same
    // stretch.
    std::uint64_t measureFrom = start + 300000000u;
    std::uint64_t end = measureFrom + std::uint64_t(durationMs) * 1000000u;
    std::vector<ClientRun> runs(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    // Each client gets its own share of the window and its own range of stamps: client 2 starts at
    // 2 << 24 = 33554432. The ranges stay apart for 16,777,216 requests per client, which keeps
    // names made from the stamp, as in buildRegistration(), from being used twice.
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(closedClient, port, window / clients, measureFrom, end, want, build, ctx,
                             std::uint32_t(c) << 24, std::ref(runs[std::size_t(c)]));
    while (nowNs() < measureFrom)
        sleepMs(1);
    auto cpu0 = taskCpu(target);
    while (nowNs() < end)
        sleepMs(1);
    LoadResult r;
    // Sampled before the joins, since the clients may still wait in poll() for up to 50 ms and
    // that idle time would otherwise be included.
    r.cpu = cpuBetween(cpu0, taskCpu(target));
    for (auto& t : threads)
        t.join();
    std::vector<std::uint32_t> lat;
    for (ClientRun& c : runs) {
        r.replies += c.replies;
        r.lost += c.lost;
        lat.insert(lat.end(), c.lat.begin(), c.lat.end());
    }
    r.perSec = double(r.replies) / (double(durationMs) / 1000.0);
    r.lat = percentiles(lat);
    r.cpuUsPerReply = r.replies ? r.cpu.totalMs * 1000.0 / double(r.replies) : 0;
    return r;
}

// Offers `rate` requests a second, in bursts every millisecond, for
// `durationMs`, and measures the replies and the target's CPU time.
LoadResult openLoop(pid_t target, std::uint16_t port, int rate, int durationMs, std::uint32_t want, BuildFn build,
                    const void* ctx)
{
    int fd = clientSocket(port, 4 << 20);
    // Static because 512 KiB is a lot for a stack. Old values from an earlier run do no harm, as a
    // slot is written before the reply to it can come. Two calls must not run at the same time,
    // since they would share the table.
    static std::uint64_t sentAt[65536];
    std::vector<std::uint32_t> lat;
    lat.reserve(std::size_t(rate) * std::size_t(durationMs) / 1000u + 1024);
    Batch out, in;
    std::uint32_t stamp = 0;
    LoadResult r;
    std::uint64_t sent = 0;
    auto cpu0 = taskCpu(target);
    std::uint64_t start = nowNs();
    std::uint64_t end = start + std::uint64_t(durationMs) * 1000000u;
    // Replies may come in for 200 ms after the last request; what is missing by then counts as
    // lost. The loop ends sooner when all have been answered.
    std::uint64_t drainEnd = end + 200000000u;
    std::uint64_t next = start;
    for (;;) {
        std::uint64_t t = nowNs();
        if (t >= drainEnd)
            break;
        if (t < end && t >= next) {
            // The number that should have gone out by now, worked out from the start time: at
            // 50,000 a second it is 1 at the start, 51 after 1 ms and 101 after 2 ms. A late burst
            // is therefore larger and makes up for the delay, and the offered rate holds.
            std::uint64_t due = (t - start) * std::uint64_t(rate) / 1000000000u + 1;
            while (sent < due) {
                if (out.count == BATCH)
                    out.send(fd);
                std::uint32_t s = stamp++;
                sentAt[s & 0xFFFF] = nowNs();
                out.add(build(out.next(), s, ctx));
                ++sent;
            }
            out.send(fd);
            next += 1000000u;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most 200 us, well below the 1 ms between bursts, so the next burst goes out
        // close to its time even when no reply arrives.
        timespec wait{0, 200000};
        if (ppoll(&p, 1, &wait, nullptr) <= 0)
            continue;
        for (int n; (n = in.receive(fd)) > 0;) {
            std::uint64_t now = nowNs();
            for (int i = 0; i < n; ++i) {
                const std::uint8_t* d = in.data[i];
                if (in.msg[i].msg_len < 20 || bench::replyType(d) != want)
                    continue;
                ++r.replies;
                lat.push_back(std::uint32_t(
                    std::min<std::uint64_t>(now - sentAt[bench::replyStamp(d) & 0xFFFF], 0xFFFFFFFFu)));
            }
            if (n < BATCH)
                break;
        }
        if (t >= end && r.replies >= sent)
            break;
    }
    r.cpu = cpuBetween(cpu0, taskCpu(target));
    // Repeated replies could make the count of answers larger than that of requests, and the
    // unsigned difference would then wrap to a huge number.
    r.lost = sent > r.replies ? sent - r.replies : 0;
    r.perSec = double(r.replies) / (double(durationMs) / 1000.0);
    r.lat = percentiles(lat);
    r.cpuUsPerReply = r.replies ? r.cpu.totalMs * 1000.0 / double(r.replies) : 0;
    close(fd);
    return r;
}

// ---- logged-in users ------------------------------------------------------------------

struct Fleet {
    std::vector<int> fds;                      // client sockets
    std::vector<int> sockOf;                   // user -> index in fds
    std::vector<std::uint32_t> uid;
    std::vector<std::array<std::uint8_t, 8>> token;
    std::vector<bool> in;
    ~Fleet()
    {
        for (int fd : fds)
            close(fd);
    }
};

// Logs in accounts prefix0 .. prefix(count-1), `perSocket` users to a socket.
bool loginFleet(Fleet& f, std::uint16_t port, const char* prefix, std::uint32_t count, std::uint32_t perSocket)
{
    // Rounded up, so that a last, partly used socket is included: 101 users at 10 to a socket need
    // 11.
    std::uint32_t sockets = (count + perSocket - 1) / perSocket;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::uint32_t s = 0; s < sockets; ++s) {
        int fd = clientSocket(port, 1 << 20);
        f.fds.push_back(fd);
        epoll_event e{EPOLLIN, {}};
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    f.sockOf.resize(count);
    f.uid.assign(count, 0xFFFFFFFFu);
    f.token.resize(count);
    f.in.assign(count, false);
    Batch in;
    std::uint32_t done = 0;
    constexpr std::uint32_t CHUNK = 128;
    for (std::uint32_t first = 0; first < count; first += CHUNK) {
        std::uint32_t last = std::min(count, first + CHUNK);
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (std::uint32_t i = first; i < last; ++i) {
                if (f.in[i])
                    continue;
                f.sockOf[i] = int(i / perSocket);
                std::uint8_t buf[256];
                char name[16];
                bench::nameOf(name, prefix, i);
                // The user's index goes out as the stamp. The reply can then be assigned to its
                // user whatever the order of arrival and whichever socket it comes from.
                int n = bench::buildLogin(buf, i, name, PASSWORD);
                if (send(f.fds[std::size_t(f.sockOf[i])], buf, std::size_t(n), 0) < 0)
                    sleepMs(1);
            }
            std::uint64_t deadline = nowNs() + 500000000u;
            auto chunkDone = [&] {
                for (std::uint32_t i = first; i < last; ++i)
                    if (!f.in[i])
                        return false;
                return true;
            };
            while (!chunkDone() && nowNs() < deadline) {
                epoll_event ev[64];
                int n = epoll_wait(ep, ev, 64, 20);
                for (int k = 0; k < n; ++k)
                    for (int got; (got = in.receive(ev[k].data.fd)) > 0;)
                        for (int i = 0; i < got; ++i) {
                            const std::uint8_t* d = in.data[i];
                            if (in.msg[i].msg_len < 28 || bench::replyType(d) != 247)
                                continue;
                            std::uint32_t idx = bench::replyStamp(d);
                            // The first reply for a user decides. A second one, for instance after
                            // a repeated login, is ignored, so `done` counts each user once and
                            // the return value stays right.
                            if (idx < count && !f.in[idx]) {
                                f.in[idx] = true;
                                f.uid[idx] = bench::replyUid(d);
                                std::memcpy(f.token[idx].data(), bench::replyToken(d), 8);
                                ++done;
                            }
                        }
            }
            if (chunkDone())
                break;
        }
    }
    close(ep);
    // One move each from the socket it logged in from confirms its session,
    // so the world tick sends it its packets from the next pass on.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!f.in[i])
            continue;
        std::uint8_t buf[64];
        int n = bench::buildMove(buf, i, f.uid[i], f.token[i].data(), 0, 3.0f, 3.0f, 0);
        send(f.fds[std::size_t(f.sockOf[i])], buf, std::size_t(n), 0);
        // A pause of 1 ms after each 128 moves spreads them out, so that thousands of users do not
        // send in a single burst.
        if (i % 128 == 127)
            sleepMs(1);
    }
    return done == count;
}

// Receives tick packets on the fleet's sockets and counts them per pass (the
// header stamp of a tick packet is the tick count of its pass).
struct PassCount {
    std::uint32_t items = 0, chats = 0, personas = 0;
};

// The constructor starts the threads, and finish() must be called before the object goes away:
// destroying a joinable std::thread ends the program. The Fleet has to outlive the threads, which
// hold a reference to it.
struct TickReceiver {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // One table for each thread, so counting needs no lock. They are added up in finish() after
    // the threads have been joined.
    std::vector<std::unordered_map<std::uint32_t, PassCount>> perThread;
    std::atomic<std::uint32_t> sizes[3] = {0, 0, 0};  // last length of 231, 233, 234

    TickReceiver(const Fleet& f, int threadCount) : perThread(std::size_t(threadCount))
    {
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([this, &f, t, threadCount] {
                int ep = epoll_create1(EPOLL_CLOEXEC);
                // The sockets are dealt out in turn: with eight threads, thread 3 takes sockets 3,
                // 11, 19 and so on. Each socket belongs to one thread, so its datagrams are
                // counted once.
                for (std::size_t s = std::size_t(t); s < f.fds.size(); s += std::size_t(threadCount)) {
                    epoll_event e{EPOLLIN, {}};
                    e.data.fd = f.fds[s];
                    epoll_ctl(ep, EPOLL_CTL_ADD, f.fds[s], &e);
                }
                auto& counts = perThread[std::size_t(t)];
                Batch in;
                while (!stop.load(std::memory_order_relaxed)) {
                    epoll_event ev[64];
                    // The 10 ms limit lets a thread notice `stop` even when nothing arrives.
                    int n = epoll_wait(ep, ev, 64, 10);
                    for (int k = 0; k < n; ++k)
                        for (int got; (got = in.receive(ev[k].data.fd)) > 0;)
                            for (int i = 0; i < got; ++i) {
                                const std::uint8_t* d = in.data[i];
                                if (in.msg[i].msg_len < 20)
                                    continue;
                                std::uint32_t type = bench::replyType(d);
                                PassCount& c = counts[bench::replyStamp(d)];
                                c.items += type == 231;
                                c.chats += type == 233;
                                c.personas += type == 234;
                                if (type == 231 || type == 233 || type == 234)
                                    sizes[type == 231 ? 0 : type == 233 ? 1 : 2].store(in.msg[i].msg_len,
                                                                                        std::memory_order_relaxed);
                            }
                }
                close(ep);
            });
    }
    std::map<std::uint32_t, PassCount> finish()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
        // An ordered map, because runFleet() walks the passes in the order of their stamps to
        // measure the gaps. Packets of one pass are spread over the threads, so entries with the
        // same stamp are summed.
        std::map<std::uint32_t, PassCount> all;
        for (auto& m : perThread)
            for (auto& [stamp, c] : m) {
                PassCount& a = all[stamp];
                a.items += c.items;
                a.chats += c.chats;
                a.personas += c.personas;
            }
        return all;
    }
};

// A player's client beside the fleet: user info requests at random
// (Poisson) times, `rate` a second, each round trip timed by its stamp, from
// the send to the reply's arrival at the probe's socket (the kernel's
// receive stamp). A client on its own machine sees that; the probe thread,
// which shares this one with the fleet's receivers, may take the reply from
// its socket later, and that figure is reported beside it.
struct ProbeResult {
    std::uint64_t sent = 0, answered = 0;
    double p50us = 0, p99us = 0, maxUs = 0;
    double takenP99us = 0, takenMaxUs = 0;  // until the probe thread had it
};

std::uint64_t realtimeNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);  // the clock of the kernel's receive stamps
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

// p50, p99 and max of `lat` (ns, sorted here) in us.
void percentiles(std::vector<std::uint32_t>& lat, double& p50, double& p99, double& max)
{
    if (lat.empty())
        return;
    std::sort(lat.begin(), lat.end());
    p50 = lat[lat.size() / 2] / 1000.0;
    p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
    max = lat.back() / 1000.0;
}

// One extra user with a thread of its own. loginProbe() must have filled fd, uid and token before
// start(), and start() may be called once. The caller closes fd after finish().
struct Probe {
    int fd = -1;
    std::uint32_t uid = 0;
    std::uint8_t token[8] = {};
    std::atomic<bool> stop{false};
    std::thread thread;
    ProbeResult result;

    void start(double rate)
    {
        int on = 1;
        // Asks the kernel to attach its receive time to each datagram; take() finds it in the
        // control data. It must be set before the first request goes out.
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        thread = std::thread([this, rate] {
            if (probeCpu >= 0)
                pinTo(probeCpu);
            // A fixed seed, so the same gaps between requests are drawn on each run and results
            // can be compared. At a rate of 200 the mean gap is 5 ms.
            std::mt19937_64 rng(12345);
            std::exponential_distribution<double> gap(rate);
            // Two send times per request, indexed by stamp: the monotonic one is compared with the
            // moment this thread took the reply, the realtime one with the kernel's stamp. Mixing
            // the two clocks would give meaningless differences.
            std::vector<std::uint64_t> sentAt, sentRealtime;
            std::vector<std::uint32_t> lat, taken;
            std::uint64_t next = nowNs();
            auto clip = [](std::uint64_t ns) { return std::uint32_t(std::min<std::uint64_t>(ns, 0xFFFFFFFFu)); };
            auto take = [&] {
                for (;;) {
                    std::uint8_t d[256];
                    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                    iovec iov{d, sizeof d};
                    msghdr m{};
                    m.msg_iov = &iov;
                    m.msg_iovlen = 1;
                    m.msg_control = control;
                    // Set again for each call, since recvmsg() overwrites it with the length of
                    // the control data it returned.
                    m.msg_controllen = sizeof control;
                    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
                    if (n < 0)
                        return;
                    std::uint64_t takenAt = nowNs();
                    if (n < 20 || bench::replyType(d) != 246)
                        continue;
                    std::uint32_t k = bench::replyStamp(d);
                    // A stamp beyond the list was not sent by this probe, and a send time of 0
                    // marks a request already answered. Both are skipped, so a repeated reply
                    // cannot count twice.
                    if (k >= sentAt.size() || !sentAt[k])
                        continue;
                    std::uint64_t arrived = 0;
                    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                            timespec ts;
                            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                            arrived = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
                        }
                    taken.push_back(clip(takenAt - sentAt[k]));
                    // Without a stamp the time it was taken stands in.
                    lat.push_back(arrived > sentRealtime[k] ? clip(arrived - sentRealtime[k]) : taken.back());
                    sentAt[k] = 0;
                }
            };
            while (!stop.load(std::memory_order_relaxed)) {
                std::uint64_t t = nowNs();
                if (t >= next) {
                    std::uint8_t buf[64];
                    std::uint32_t k = std::uint32_t(sentAt.size());
                    int n = bench::buildUserInfo(buf, k, uid, token, uid);
                    sentAt.push_back(nowNs());
                    sentRealtime.push_back(realtimeNs());
                    send(fd, buf, std::size_t(n), 0);
                    // Added to the planned time and not to the actual one. After a delay the
                    // overdue requests go out at once, so a stall does not thin out the load or
                    // hide its own effect on the figures.
                    next += std::uint64_t(gap(rng) * 1e9);
                    continue;
                }
                pollfd pf{fd, POLLIN, 0};
                std::uint64_t waitNs = next - t;
                // At most 1 ms, so that `stop` is seen soon and the value fits in tv_nsec, which
                // must stay below one second.
                timespec ts{0, long(std::min<std::uint64_t>(waitNs, 1000000u))};
                ppoll(&pf, 1, &ts, nullptr);
                take();
            }
            // Late replies get half a second more.
            std::uint64_t until = nowNs() + 500000000u;
            while (nowNs() < until) {
                pollfd pf{fd, POLLIN, 0};
                poll(&pf, 1, 10);
                take();
            }
            // Written by the probe's thread as its last act. finish() reads it after the join, so
            // no lock is needed.
            result.sent = sentAt.size();
            result.answered = lat.size();
            percentiles(lat, result.p50us, result.p99us, result.maxUs);
            double p50 = 0;
            percentiles(taken, p50, result.takenP99us, result.takenMaxUs);
        });
    }
    ProbeResult finish()
    {
        stop = true;
        thread.join();
        return result;
    }
};

struct TickResult {
    std::uint32_t users = 0;
    int passes = 0;
    std::uint64_t expected = 0, received = 0;
    std::uint32_t gapMin = 0, gapMax = 0;
    double gapMean = 0;
    CpuDelta cpu;
    double windowMs = 0;
    int chatless = 0;
    std::uint64_t moves = 0;
    std::size_t sendErrors = 0;  // NetSend lines the server printed
    std::uint64_t queueDrops = 0;  // datagrams dropped at full receive queues
    std::uint64_t serverDrops = 0;  // of those, at the server's socket
    ProbeResult probe;
    std::uint32_t sizes[3] = {};  // tick packet lengths: item, chat, persona lists
};

// Every user moves once per `moveEveryMs`, the moves spread evenly; tick
// packets are counted for the passes that fall within the measured window.
TickResult runFleet(Proc& server, Fleet& f, std::uint32_t users, int moveEveryMs, int settleMs, int windowMs,
                    Probe* probe = nullptr)
{
    TickResult r;
    r.users = users;
    TickReceiver rx(f, 8);
    std::uint64_t drops0 = udpRcvbufErrors();
    std::uint64_t serverDrops0 = socketDrops(server.port);
    std::uint64_t start = nowNs();
    std::uint64_t from = start + std::uint64_t(settleMs) * 1000000u;
    std::uint64_t to = from + std::uint64_t(windowMs) * 1000000u;
    std::uint64_t end = to + 300000000u;
    std::uint32_t fromTick = 0, toTick = 0;
    std::map<int, std::uint64_t> cpu0;
    bool inWindow = false, after = false;
    std::uint64_t moved = 0;  // moves sent so far
    std::uint32_t seq = 0;
    while (nowNs() < end) {
        std::uint64_t t = nowNs();
        if (!inWindow && t >= from) {
            inWindow = true;
            fromTick = tickMs();
            // The first CPU sample and the first tick are taken at the same moment, and the last
            // ones together below, so that CPU time and passes belong to the same window.
            cpu0 = taskCpu(server.pid);
            if (probe)
                probe->start(200.0);
        }
        if (inWindow && !after && t >= to) {
            after = true;
            if (probe)
                probe->stop = true;
            toTick = tickMs();
            r.cpu = cpuBetween(cpu0, taskCpu(server.pid), server.pid);
        }
        // The total that should have been sent by now. With 100 users and 5000 ms, one second
        // after the start gives 1,000,000 us * 100 / 5000 / 1000 + 1 = 21 moves. A loop turn that
        // comes late sends the missing ones at once.
        std::uint64_t due = (t - start) / 1000u * users / std::uint64_t(moveEveryMs) / 1000u + 1;
        for (; moved < due; ++moved) {
            std::uint32_t i = std::uint32_t(moved % users);
            std::uint8_t buf[64];
            ++seq;
            // Each user shifts by half a cell on odd rounds and goes back on even ones, so it
            // really moves each time but does not wander off.
            float x = 3.0f + float(i % 50) + ((moved / users) & 1 ? 0.5f : 0.0f);
            int n = bench::buildMove(buf, seq, f.uid[i], f.token[i].data(), 0, x, 3.0f + float(i / 50 % 50), seq);
            send(f.fds[std::size_t(f.sockOf[i])], buf, std::size_t(n), 0);
            if (inWindow && !after)
                ++r.moves;
        }
        sleepMs(1);
    }
    if (probe)
        r.probe = probe->finish();
    auto passes = rx.finish();
    for (int k = 0; k < 3; ++k)
        r.sizes[k] = rx.sizes[k].load();
    r.queueDrops = udpRcvbufErrors() - drops0;
    r.serverDrops = socketDrops(server.port) - serverDrops0;
    r.windowMs = double(toTick - fromTick);
    std::uint32_t prev = 0;
    std::uint64_t gapSum = 0;
    int gaps = 0;
    for (const auto& [stamp, c] : passes) {
        // Compared as signed differences, so the test still holds when the 32-bit millisecond
        // count wraps. Passes before and after the window are left out.
        if (std::int32_t(stamp - fromTick) < 0 || std::int32_t(stamp - toTick) > 0)
            continue;
        ++r.passes;
        bool chatless = c.chats == 0;
        r.chatless += chatless;
        // Each user is due an item list and a persona list in a pass, and a chat list when the
        // pass has one. For 1000 users that is 3000 packets, or 2000 in a pass where no chat
        // packet was seen.
        r.expected += std::uint64_t(users) * (chatless ? 2 : 3);
        r.received += std::uint64_t(c.items) + c.chats + c.personas;
        if (prev) {
            std::uint32_t gap = stamp - prev;
            // The first gap sets the minimum, because gapMin starts at 0 and min() alone would
            // keep that. One pass by itself gives no gap, and the mean then stays 0.
            r.gapMin = gaps ? std::min(r.gapMin, gap) : gap;
            r.gapMax = std::max(r.gapMax, gap);
            gapSum += gap;
            ++gaps;
        }
        prev = stamp;
    }
    r.gapMean = gaps ? double(gapSum) / gaps : 0;
    return r;
}

// ---- request builders -----------------------------------------------------------------

struct Login {
    std::uint32_t uid;
    std::uint8_t token[8];
};

// A user asking about itself: the same uid is given as sender and as subject. The context is read
// by several client threads at once and must not change while a loop runs.
int buildUserInfo(std::uint8_t* out, std::uint32_t i, const void* ctx)
{
    const Login* l = static_cast<const Login*>(ctx);
    return bench::buildUserInfo(out, i, l->uid, l->token, l->uid);
}

int buildRegistration(std::uint8_t* out, std::uint32_t i, const void*)
{
    char name[16];
    bench::nameOf(name, "n", i);
    return bench::buildRegister(out, i, name, PASSWORD);
}

int buildAccountLogin(std::uint32_t total, std::uint8_t* out, std::uint32_t i)
{
    char name[16];
    // Scatters successive requests over the accounts. With a million of them, stamp 1 gives
    // account 435761 and stamp 2 gives 871522. The product is computed in 64 bits, so it does not
    // wrap. The multiplier shares no factor with 1,000,000, so a million successive stamps name
    // each account once.
    bench::nameOf(name, "a", std::uint32_t((std::uint64_t(i) * 2654435761u) % total));
    return bench::buildLogin(out, i, name, PASSWORD);
}

int buildLoginMillion(std::uint8_t* out, std::uint32_t i, const void*) { return buildAccountLogin(1000000, out, i); }

// ---- the table --------------------------------------------------------------------------

struct Row {
    std::string what, result, goal, verdict;
};
std::vector<Row> rows;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    // Longer text is cut at 511 characters, so a row with more figures may need a larger buffer.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void row(std::string what, std::string result, std::string goal, bool met)
{
    // Rows that are just reported pass `met` as true, so a verdict of "met" has weight only next
    // to a goal with a limit.
    rows.push_back({std::move(what), std::move(result), std::move(goal), met ? "met" : "NOT met"});
}

// ---- the phases ---------------------------------------------------------------------------

bool loginOne(std::uint16_t port, Login& l)
{
    Fleet f;
    if (!loginFleet(f, port, "u", 1, 1))
        return false;
    // Copied out before the Fleet goes away and closes the login socket. The load clients then use
    // this uid and token from sockets of their own.
    l.uid = f.uid[0];
    std::memcpy(l.token, f.token[0].data(), 8);
    return true;
}

void phaseThroughput()
{
    note("throughput: reference loop and server, user info requests");
    Bytes db = accountsFile("u", 8);
    Proc server;
    if (startServer(server, db) < 0) {
        note("server did not start");
        return endProc(server);
    }
    Proc ref = startReference();
    running.push_back(&ref);
    Login l{};
    if (!loginOne(server.port, l)) {
        note("login failed");
        endProc(ref, SIGKILL);
        return endProc(server);
    }
    const int window = 64;
    const int dur = ms(3000);
    // The reference and the server are measured one after the other with the same requests and
    // settings, so they do not compete with each other for the CPU while being timed.
    LoadResult refMax = closedLoop(ref.pid, ref.port, CLIENTS, window, dur, 246, buildUserInfo, &l);
    LoadResult srvMax = closedLoop(server.pid, server.port, CLIENTS, window, dur, 246, buildUserInfo, &l);
    note("  closed loop: reference %.0f/s p99 %.1f us, server %.0f/s p99 %.1f us", refMax.perSec, refMax.lat.p99us,
         srvMax.perSec, srvMax.lat.p99us);
    const int rate = 50000;
    LoadResult refAt = openLoop(ref.pid, ref.port, rate, dur, 246, buildUserInfo, &l);
    LoadResult srvAt = openLoop(server.pid, server.port, rate, dur, 246, buildUserInfo, &l);
    note("  50k/s: reference %.2f us CPU/reply, server %.2f us CPU/reply", refAt.cpuUsPerReply, srvAt.cpuUsPerReply);
    endProc(ref, SIGKILL);
    endProc(server);

    // Zero when the reference gave no replies, which avoids a division by zero and makes the
    // verdict "NOT met".
    double ratio = refMax.perSec > 0 ? srvMax.perSec / refMax.perSec : 0;
    row("User info replies/s, 4 clients, window 64: server vs reference",
        fmt("%.0f vs %.0f (ratio %.2f)", srvMax.perSec, refMax.perSec, ratio), "ratio >= 1.0", ratio >= 1.0);
    row("Latency at window 64, p50 / p99: server vs reference",
        fmt("%.1f / %.1f us vs %.1f / %.1f us", srvMax.lat.p50us, srvMax.lat.p99us, refMax.lat.p50us,
            refMax.lat.p99us),
        "server p99 <= reference p99", srvMax.lat.p99us <= refMax.lat.p99us);
    double cpuRatio = refAt.cpuUsPerReply > 0 ? srvAt.cpuUsPerReply / refAt.cpuUsPerReply : 0;
    row("CPU per reply at 50,000 requests/s: server vs reference",
        fmt("%.2f vs %.2f us (ratio %.2f); replies %.0f/s vs %.0f/s, lost %llu vs %llu", srvAt.cpuUsPerReply,
            refAt.cpuUsPerReply, cpuRatio, srvAt.perSec, refAt.perSec, (unsigned long long)srvAt.lost,
            (unsigned long long)refAt.lost),
        "ratio <= 1.5", cpuRatio > 0 && cpuRatio <= 1.5);
    row("Latency at 50,000 requests/s, p50 / p99: server vs reference",
        fmt("%.1f / %.1f us vs %.1f / %.1f us", srvAt.lat.p50us, srvAt.lat.p99us, refAt.lat.p50us, refAt.lat.p99us),
        "(reported)", true);
}

// Set by phaseIdle() with 100 accounts loaded and read by phaseAccounts() to work out the memory
// per account. If the idle phase is not selected it stays 0, and the row for memory per account
// then shows 0 and is not met.
double emptyServerRss = 0;

// Logs in account `prefix``index` from a socket of its own, for a probe.
bool loginProbe(Probe& p, std::uint16_t port, const char* prefix, std::uint32_t index)
{
    p.fd = clientSocket(port);
    char name[16];
    bench::nameOf(name, prefix, index);
    std::uint8_t buf[256];
    int n = bench::buildLogin(buf, 7, name, PASSWORD);
    // Up to 20 tries of 200 ms each, about four seconds in all. The request is built once and sent
    // again unchanged. Replies of other types are skipped without ending the try.
    for (int attempt = 0; attempt < 20; ++attempt) {
        send(p.fd, buf, std::size_t(n), 0);
        pollfd pf{p.fd, POLLIN, 0};
        std::uint64_t until = nowNs() + 200000000u;
        while (nowNs() < until && poll(&pf, 1, 20) >= 0) {
            std::uint8_t d[256];
            ssize_t got = recv(p.fd, d, sizeof d, MSG_DONTWAIT);
            if (got >= 28 && bench::replyType(d) == 247) {
                p.uid = bench::replyUid(d);
                std::memcpy(p.token, bench::replyToken(d), 8);
                return true;
            }
        }
    }
    return false;
}

// `users` online, each moving once a second, and a probe beside them; each
// tick packet counted, pass spacing from the stamps, the probe's round trips.
// Returns false when the server could not be set up.
bool phaseTick(std::uint32_t users, const char* goalCpu = nullptr)
{
    note("tick at scale: %u users and a probe", users);
    Proc server;
    // One account more than there are users: the fleet takes numbers 0 to users - 1 and the probe
    // logs in as number `users`, so the two do not share a session.
    if (startServer(server, accountsFile("t", users + 1)) < 0) {
        note("server did not start");
        endProc(server);
        return false;
    }
    Fleet f;
    std::uint64_t t0 = nowNs();
    Probe probe;
    if (!loginFleet(f, server.port, "t", users, 10) || !loginProbe(probe, server.port, "t", users)) {
        note("logins failed");
        endProc(server);
        if (probe.fd >= 0)
            close(probe.fd);
        return false;
    }
    note("  %u logins in %.0f ms", users, double(nowNs() - t0) / 1e6);
    TickResult r = runFleet(server, f, users, 1000, 1500, ms(5000), &probe);
    close(probe.fd);
    // Must be read before endProc(), which deletes the directory the output is in.
    r.sendErrors = countOf(readFile(server.dir + "/stdout.txt"), "NetSend:");
    endProc(server);
    // An older build names no thread; its busiest one stands in (it was the
    // network thread while that thread sent the passes itself).
    bool named = r.cpu.netMs >= 0;
    double netPerPass = r.passes ? (named ? r.cpu.netMs : r.cpu.busiestMs) / r.passes : 0;
    double senderPerPass = r.passes ? r.cpu.senderMs / r.passes : 0;
    note("  passes %d, packets %llu of %llu, gaps %u..%u ms, network thread %.2f ms/pass; probe p99 %.0f us max %.0f us, "
         "lost %llu",
         r.passes, (unsigned long long)r.received, (unsigned long long)r.expected, r.gapMin, r.gapMax, netPerPass,
         r.probe.p99us, r.probe.maxUs, (unsigned long long)(r.probe.sent - r.probe.answered));
    std::string who = fmt("%u users online, each moving once a second", users);
    row(who + ": packets delivered",
        fmt("%llu of %llu over %d passes; %zu failed sends reported, %llu dropped at full receive queues "
            "(%llu of them at the server's socket)",
            (unsigned long long)r.received, (unsigned long long)r.expected, r.passes, r.sendErrors,
            (unsigned long long)r.queueDrops, (unsigned long long)r.serverDrops),
        "none lost", r.passes > 0 && r.received == r.expected);
    row(who + ": pass spacing (server stamps)", fmt("%u to %u ms, mean %.1f", r.gapMin, r.gapMax, r.gapMean),
        "100 to 110 ms", r.passes > 1 && r.gapMin >= 100 && r.gapMax <= 110);
    row(who + ": network thread CPU per pass (the busiest thread when no thread is named)",
        fmt("%.2f ms (moves included: %.0f/s); busiest sender thread %.2f ms; process %.1f%% of a core", netPerPass,
            r.windowMs > 0 ? double(r.moves) * 1000.0 / r.windowMs : 0.0, senderPerPass,
            r.windowMs > 0 ? 100.0 * r.cpu.totalMs / r.windowMs : 0.0),
        goalCpu ? goalCpu : "(reported)", !goalCpu || (r.passes > 0 && netPerPass <= 30.0));
    std::uint64_t lost = r.probe.sent - r.probe.answered;
    row(who + ": probe round trip (user info at random times, 200/s, until the reply reached the probe's socket), p50 / p99 / max",
        fmt("%.0f / %.0f / %.0f us, %llu of %llu lost (until the probe thread took it: p99 %.0f, max %.0f us)",
            r.probe.p50us, r.probe.p99us, r.probe.maxUs, (unsigned long long)lost, (unsigned long long)r.probe.sent,
            r.probe.takenP99us, r.probe.takenMaxUs),
        "p99 <= 2 ms, max <= 10 ms, none lost",
        r.probe.sent > 0 && r.probe.p99us <= 2000 && r.probe.maxUs <= 10000 && lost == 0);
    return true;
}

void phaseIdle()
{
    note("idle cost: 100 users with keep-alive moves");
    Proc server;
    if (startServer(server, accountsFile("t", 100)) < 0) {
        note("server did not start");
        return endProc(server);
    }
    // Taken before the logins, so that it shows the server with its accounts loaded and nobody
    // online, the same state in which phaseAccounts() takes its figure.
    emptyServerRss = rssMiB(server.pid);
    auto c0 = taskCpu(server.pid);
    std::uint64_t w0 = nowNs();
    sleepMs(ms(3000));
    // CPU time is divided by the time that really passed, since a sleep may last longer than
    // asked. 3 ms of CPU in 3000 ms is 0.1% of a core.
    double emptyPct = 100.0 * cpuBetween(c0, taskCpu(server.pid)).totalMs / (double(nowNs() - w0) / 1e6);
    Fleet f;
    if (!loginFleet(f, server.port, "t", 100, 10)) {
        note("logins failed");
        return endProc(server);
    }
    TickResult r = runFleet(server, f, 100, 5000, 1000, ms(10000));
    endProc(server);
    double pct = r.windowMs > 0 ? 100.0 * r.cpu.totalMs / r.windowMs : 0;
    note("  idle %.3f%%, with 100 users %.3f%%", emptyPct, pct);
    row("Idle: no users online", fmt("%.3f%% of a core", emptyPct), "(reported)", true);
    row("Idle: 100 users online, a keep-alive move every 5 s each",
        fmt("%.3f%% of a core; packets %llu of %llu", pct, (unsigned long long)r.received,
            (unsigned long long)r.expected),
        "<= 1% of a core", pct <= 1.0);
}

// The CPU that pinned phases use: the last one.
int pinnedCpu() { return int(sysconf(_SC_NPROCESSORS_ONLN)) - 1; }

// Server and reference pinned to the same CPU, the clients kept off it.
void phasePinned()
{
    int cpu = pinnedCpu();
    note("one core: server and reference pinned to CPU %d", cpu);
    // Holds just while the server and the reference are forked, as their children read it after
    // the fork. It is set back before the login, so an early return cannot leave later phases
    // pinned.
    serverCpu = cpu;
    Proc server;
    bool up = startServer(server, accountsFile("u", 8)) >= 0;
    Proc ref = startReference();
    running.push_back(&ref);
    serverCpu = -1;
    Login l{};
    if (!up || !loginOne(server.port, l)) {
        note("server did not start or login failed");
        endProc(ref, SIGKILL);
        return endProc(server);
    }
    // Moves the driver off the CPU under test. The client threads started afterwards inherit this,
    // so their work does not take time from the process being measured. pinAnywhere() undoes it.
    pinTo(cpu, true);
    const int dur = ms(3000);
    LoadResult refMax = closedLoop(ref.pid, ref.port, CLIENTS, 64, dur, 246, buildUserInfo, &l);
    LoadResult srvMax = closedLoop(server.pid, server.port, CLIENTS, 64, dur, 246, buildUserInfo, &l);
    pinAnywhere();
    endProc(ref, SIGKILL);
    endProc(server);
    double ratio = refMax.perSec > 0 ? srvMax.perSec / refMax.perSec : 0;
    note("  pinned: reference %.0f/s (%.0f%% of its CPU), server %.0f/s (%.0f%%)", refMax.perSec,
         100.0 * refMax.cpu.totalMs / dur, srvMax.perSec, 100.0 * srvMax.cpu.totalMs / dur);
    row(fmt("User info replies/s, 4 clients, window 64, server and reference pinned to CPU %d", cpu),
        fmt("%.0f vs %.0f (ratio %.2f); CPU %.0f%% vs %.0f%%", srvMax.perSec, refMax.perSec, ratio,
            100.0 * srvMax.cpu.totalMs / dur, 100.0 * refMax.cpu.totalMs / dur),
        "ratio >= 1.00", ratio >= 1.0);
}

// A bare loop that sends what a pass for `users` sends (3 datagrams a user,
// the tick's sizes, sendmmsg) to the fleet's sockets every 100 ms.
Proc startBareLoop(const Fleet& f, std::uint32_t users, const std::uint32_t sizes[3], int cpu)
{
    Proc p;
    std::vector<sockaddr_in> to;
    for (std::uint32_t u = 0; u < users; ++u) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The addresses are collected before the fork, as the child works on its own copy of the
        // list. Users on the same socket get the same address, one entry for each user.
        getsockname(f.fds[std::size_t(f.sockOf[u])], reinterpret_cast<sockaddr*>(&a), &len);
        to.push_back(a);
    }
    p.pid = fork();
    if (p.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pinTo(cpu);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        static std::uint8_t data[3][256];
        const std::uint32_t types[3] = {231, 233, 234};
        std::vector<mmsghdr> msgs;
        // Sized in full beforehand, because the messages keep pointers to its elements and growing
        // it would move them. Three entries for each user are the most a pass can need.
        std::vector<iovec> iov(std::size_t(users) * 3);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (std::uint32_t pass = 1;; ++pass) {
            std::uint32_t stamp = tickMs();
            msgs.clear();
            for (int k = 0; k < 3; ++k) {
                // The stamp goes in at offset 4 and the type at offset 12, where the reply header
                // has them. The three buffers are filled once per pass and shared by all users.
                bench::put32(data[k] + 4, stamp);
                bench::put32(data[k] + 12, types[k]);
            }
            for (std::uint32_t u = 0; u < users; ++u)
                for (int k = 0; k < 3; ++k) {
                    // Leaves out the chat list in each sixteenth pass, so 100 users get 300
                    // datagrams in 15 passes and 200 in the next.
                    if (k == 1 && (pass & 15) == 0)
                        continue;
                    iovec& v = iov[msgs.size()];
                    v = {data[k], sizes[k]};
                    mmsghdr m{};
                    m.msg_hdr.msg_name = &to[u];
                    m.msg_hdr.msg_namelen = sizeof to[u];
                    m.msg_hdr.msg_iov = &v;
                    m.msg_hdr.msg_iovlen = 1;
                    msgs.push_back(m);
                }
            for (std::size_t at = 0; at < msgs.size();) {
                int n = sendmmsg(fd, msgs.data() + at, unsigned(std::min<std::size_t>(64, msgs.size() - at)), 0);
                // A datagram that cannot be sent is passed over. Without the step of one the loop
                // would try it again for ever.
                at += n > 0 ? std::size_t(n) : 1;
            }
            // The next start is computed from the last planned one and waited for as an absolute
            // time. The time a pass takes is therefore not added to the interval, and the passes
            // do not drift from 100 ms.
            next.tv_nsec += 100000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    running.push_back(&p);
    return p;
}

// 100 online with keep-alive moves: the server's CPU against the bare loop's,
// both pinned to the same CPU.
void phaseIdleAgainstLoop()
{
    int cpu = pinnedCpu();
    note("idle against its limit: 100 users, server and bare send loop pinned to CPU %d", cpu);
    serverCpu = cpu;
    Proc server;
    bool up = startServer(server, accountsFile("t", 100)) >= 0;
    serverCpu = -1;
    Fleet f;
    if (!up || !loginFleet(f, server.port, "t", 100, 10)) {
        note("server did not start or logins failed");
        return endProc(server);
    }
    pinTo(cpu, true);
    TickResult r = runFleet(server, f, 100, 5000, 1000, ms(10000));
    // The server is ended before the bare loop starts on the same CPU, so each is measured with
    // that CPU to itself. The result is kept, because r.sizes gives the loop the packet lengths to
    // send.
    endProc(server);
    double srvPct = r.windowMs > 0 ? 100.0 * r.cpu.totalMs / r.windowMs : 0;

    Proc loop = startBareLoop(f, 100, r.sizes, cpu);
    TickReceiver rx(f, 8);  // drained as in the server's run
    sleepMs(1000);
    auto c0 = taskCpu(loop.pid);
    std::uint64_t w0 = nowNs();
    sleepMs(ms(10000));
    double loopPct = 100.0 * cpuBetween(c0, taskCpu(loop.pid)).totalMs / (double(nowNs() - w0) / 1e6);
    rx.finish();
    endProc(loop, SIGKILL);
    // The same loop with other receivers: the same sockets, nobody reading
    // them (their queues fill, and the kernel drops what comes after
    // without waking anyone). What a datagram costs its sender depends on
    // its receiver; a reference measured that way is cheaper.
    Proc unread = startBareLoop(f, 100, r.sizes, cpu);
    sleepMs(1000);
    auto u0 = taskCpu(unread.pid);
    std::uint64_t uw0 = nowNs();
    sleepMs(ms(10000));
    double unreadPct = 100.0 * cpuBetween(u0, taskCpu(unread.pid)).totalMs / (double(nowNs() - uw0) / 1e6);
    endProc(unread, SIGKILL);
    pinAnywhere();
    double ratio = loopPct > 0 ? srvPct / loopPct : 0;
    note("  server %.3f%%, bare loop %.3f%%, to unread sockets %.3f%% (sizes %u/%u/%u)", srvPct, loopPct, unreadPct,
         r.sizes[0], r.sizes[1], r.sizes[2]);
    row(fmt("Idle: 100 users online, server vs a bare sendmmsg loop of the same datagrams, both pinned to CPU %d", cpu),
        fmt("%.3f%% vs %.3f%% of a core (ratio %.2f); packets %llu of %llu", srvPct, loopPct, ratio,
            (unsigned long long)r.received, (unsigned long long)r.expected),
        "ratio <= 1.10", ratio > 0 && ratio <= 1.10);
    row("Idle: the same bare loop with other receivers (the same sockets, unread: full queues, nobody woken)",
        fmt("%.3f%% of a core (the server's ratio against it %.2f)", unreadPct, unreadPct > 0 ? srvPct / unreadPct : 0.0),
        "(reported)", true);
}

// `tarnwick-client bots` on the demo world; drops counted at the server's
// socket alone, with the receive queue the server asks for and with the
// system's default.
void phaseBots(int count, int seconds)
{
    for (const char* rcvbuf : {static_cast<const char*>(nullptr), "0"}) {
        const char* queue = rcvbuf ? "the system's default receive queue" : "the receive queue the server asks for";
        note("bots: %d for %d s, %s", count, seconds, queue);
        // A null value first, then "0", gives the two runs their different queues. The setting
        // covers this one start and is cleared right after it.
        serverRcvbuf = rcvbuf;
        Proc server;
        bool up = startServer(server, Bytes(), 3) >= 0;
        serverRcvbuf = nullptr;
        if (!up) {
            note("server did not start");
            endProc(server);
            continue;
        }
        std::uint64_t drops0 = socketDrops(server.port);
        auto c0 = taskCpu(server.pid);
        std::uint64_t w0 = nowNs();
        // Placed in the server's directory, so it is deleted together with it. It has to be read
        // before endProc(server).
        std::string out = server.dir + "/bots.txt";
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string port = std::to_string(server.port), n = std::to_string(count), secs = std::to_string(seconds);
            execl(clientPath, "tarnwick-client", "--port", port.c_str(), "bots", n.c_str(), "--seconds", secs.c_str(),
                  "--world", server.dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        Proc bots;
        bots.pid = pid;
        running.push_back(&bots);
        std::uint64_t deadline = nowNs() + std::uint64_t(seconds + 60) * 1000000000u;
        while (waitpid(pid, nullptr, WNOHANG) == 0 && nowNs() < deadline)
            sleepMs(20);
        // If the loop above has already reaped the bots, this call fails with -1 and the pid is
        // cleared, so endProc() sends no signal to a number that is free again. If they still run
        // at the deadline it returns 0, and endProc() kills them.
        bots.pid = waitpid(pid, nullptr, WNOHANG) == 0 ? pid : -1;
        endProc(bots, SIGKILL);
        double pct = 100.0 * cpuBetween(c0, taskCpu(server.pid)).totalMs / (double(nowNs() - w0) / 1e6);
        std::uint64_t drops = socketDrops(server.port) - drops0;
        std::string text = readFile(out);
        std::string queueLine = readFile(server.dir + "/stderr.txt");
        endProc(server);
        // Gives the rest of the line after a key in the bots' output, or "?" when the key is
        // missing. The goal needs a figure of "0", so a client that did not finish its report
        // fails it.
        auto after = [&](const char* key) -> std::string {
            std::size_t at = text.find(key);
            if (at == std::string::npos)
                return "?";
            at += std::strlen(key);
            return text.substr(at, text.find('\n', at) - at);
        };
        std::string sent = after("requests sent: "), missing = after("replies missing: ");
        note("  drops %llu, sent %s, missing %s", (unsigned long long)drops, sent.c_str(), missing.c_str());
        row(fmt("%d bots for %d s on the demo world, %s", count, seconds, queue),
            fmt("%llu dropped at the server's socket; requests sent %s; replies missing %s; server %.0f%% of a core",
                (unsigned long long)drops, sent.c_str(), missing.c_str(), pct),
            rcvbuf ? "(reported)" : "none dropped, none missing",
            rcvbuf || (drops == 0 && missing.compare(0, 2, "0 ") == 0) || (drops == 0 && missing == "0"));
    }
}

void phaseAccounts()
{
    const std::uint32_t total = 1000000;
    note("accounts: %u in server.db", total);
    Bytes db = accountsFile("a", total);
    Proc server;
    double startMs = startServer(server, db);
    if (startMs < 0) {
        note("server did not start");
        return endProc(server);
    }
    // Read right after the first prompt, before the save and the load, whose working memory would
    // otherwise count as memory for the accounts.
    double rss = rssMiB(server.pid);
    auto c0 = taskCpu(server.pid);
    std::uint64_t w0 = nowNs();
    sleepMs(ms(2000));
    double idlePct = 100.0 * cpuBetween(c0, taskCpu(server.pid)).totalMs / (double(nowNs() - w0) / 1e6);
    double saveMs = console(server, "save");
    note("  start-up %.0f ms, save %.0f ms, RSS %.1f MiB", startMs, saveMs, rss);
    const int dur = ms(2000);
    // Registrations come first and use the prefix "n"; the logins then pick from the "a" accounts
    // that were in the file. The two sets of names do not overlap.
    LoadResult reg = closedLoop(server.pid, server.port, CLIENTS, 64, dur, 252, buildRegistration, nullptr);
    LoadResult login = closedLoop(server.pid, server.port, CLIENTS, 64, dur, 247, buildLoginMillion, nullptr);
    note("  registrations %.0f/s, logins %.0f/s", reg.perSec, login.perSec);
    // Killed outright, since the directory is thrown away and a last save of more than a million
    // accounts would be wasted time.
    endProc(server, SIGKILL);

    row("Start-up with 1,000,000 accounts (load included), to the first prompt", fmt("%.0f ms", startMs),
        "load < 1 s", startMs >= 0 && startMs < 1000);
    row("Idle with 1,000,000 accounts, none online", fmt("%.2f%% of a core", idlePct), "(reported)", true);
    row("Console save of 1,000,000 accounts", fmt("%.0f ms", saveMs), "< 1 s", saveMs >= 0 && saveMs < 1000);
    // The growth in memory divided by the number of accounts. The 100 accounts of the smaller
    // server are ignored in the count. For example, 190.7 MiB of growth is about 200 bytes for
    // each.
    double perAccount = emptyServerRss > 0 ? (rss - emptyServerRss) * 1048576.0 / total : 0;
    row("Resident memory per account (1,000,000 vs 100 accounts)",
        fmt("%.0f B (%.1f MiB vs %.1f MiB)", perAccount, rss, emptyServerRss), "<= 300 B",
        perAccount > 0 && perAccount <= 300);
    row("Registrations over UDP, window 64, 1,000,000 accounts", fmt("%.0f/s (p99 %.1f us)", reg.perSec, reg.lat.p99us),
        ">= 50,000/s", reg.perSec >= 50000);
    row("Logins over UDP, window 64, 1,000,000 accounts", fmt("%.0f/s (p99 %.1f us)", login.perSec, login.lat.p99us),
        ">= 50,000/s", login.perSec >= 50000);
}

}  // namespace


// Every fdatasync and fsync of the server delayed by 400 ms (strace's fault
// injection, as a slow disk or a cloud volume does it), registrations keeping
// the journal busy, and a probe that sends a user info request every 2 ms
// and waits for its reply: the longest reply around a console save, the
// autosave a minute after the first change, and the save the journal's size
// asks for. Needs strace.
void phaseFsyncDelay()
{
    note("fsyncdelay: every fdatasync and fsync delayed by 400 ms, registrations, a probe every 2 ms");
    if (system("strace -V >/dev/null 2>&1") != 0) {
        note("  strace not found: skipped");
        return;
    }
    // The log lies outside the server's directory because it is still needed after endProc() has
    // deleted that. Each way out of the phase unlinks it.
    char logTmpl[] = "/tmp/tarnwick-bench-strace-XXXXXX";
    const int logFd = mkstemp(logTmpl);
    if (logFd >= 0)
        close(logFd);
    // strace follows all threads (-f) and writes times as seconds since the epoch (-ttt), which
    // the window search below relies on. The rename and unlink calls are traced because they mark
    // the start and end of a save. The delay of 400000 is in microseconds.
    serverWrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-ttt", "-o", logTmpl, "-e", "trace=fdatasync,fsync,rename,unlink",
                     "-e", "inject=fdatasync:delay_enter=400000", "-e", "inject=fsync:delay_enter=400000"};
    Proc server;
    const double started = startServer(server, accountsFile("f", 2000));
    // Cleared at once, before the result is looked at, so that no later phase starts its server
    // under strace.
    serverWrapper.clear();
    if (started < 0) {
        note("server did not start");
        unlink(logTmpl);
        return endProc(server);
    }
    Probe probe;
    if (!loginProbe(probe, server.port, "f", 0)) {
        note("probe login failed");
        unlink(logTmpl);
        return endProc(server);
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> registered{0};
    // Registrations at about 4,000 a second (340 KB of journal a second, so
    // that the journal passes its limit and asks for a save within the run),
    // then 10 a second, so that the autosave a minute after the first change
    // comes before another such save.
    std::atomic<int> perTick{40};
    std::thread registrar([&] {
        int fd = clientSocket(server.port);
        std::uint8_t buf[256];
        std::uint32_t i = 0;
        while (!stop.load()) {
            for (int k = 0; k < perTick.load(); ++k, ++i) {
                char name[16];
                bench::nameOf(name, "r", i);
                int n = bench::buildRegister(buf, i, name, PASSWORD);
                send(fd, buf, std::size_t(n), MSG_DONTWAIT);
            }
            std::uint8_t d[256];
            // Counts the datagrams that came back and empties the socket. The type is not looked
            // at, since this figure is just reported.
            while (recv(fd, d, sizeof d, MSG_DONTWAIT) > 0)
                registered.fetch_add(1);
            sleepMs(10);
        }
        close(fd);
    });
    struct sample {
        std::uint64_t at;  // ns since the start
        std::uint32_t us;  // the reply's time, or UINT32_MAX when none came
    };
    std::vector<sample> samples;
    const std::uint64_t t0 = nowNs();
    // The second reading of the start time, on the clock strace uses for its log. It is taken
    // right after t0, so log times minus t0Real and probe times minus t0 can be laid side by side.
    const double t0Real = double(realtimeNs()) / 1e9;
    std::thread prober([&] {
        std::uint8_t buf[256];
        std::uint32_t stamp = 1;
        std::uint64_t next = nowNs();
        while (!stop.load()) {
            const int n = bench::buildUserInfo(buf, ++stamp, probe.uid, probe.token, probe.uid);
            const std::uint64_t sent = nowNs();
            send(probe.fd, buf, std::size_t(n), 0);
            std::uint32_t us = UINT32_MAX;
            while (nowNs() - sent < 2000000000u) {
                pollfd pf{probe.fd, POLLIN, 0};
                if (poll(&pf, 1, 100) <= 0)
                    continue;
                std::uint8_t d[256];
                const ssize_t got = recv(probe.fd, d, sizeof d, MSG_DONTWAIT);
                // A late answer to an earlier request carries an older stamp and is ignored, so it
                // cannot pass as a fast reply to the present one. After two seconds without a
                // match the sample keeps UINT32_MAX and counts as lost.
                if (got >= 20 && bench::replyStamp(d) == stamp) {
                    us = std::uint32_t((nowNs() - sent) / 1000);
                    break;
                }
            }
            samples.push_back({sent - t0, us});
            next += 2000000u;
            const std::uint64_t now = nowNs();
            if (next > now)
                std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
            else
                next = now;
        }
    });
    sleepMs(3000);
    // Marks the end of three seconds without a console save. Replies to requests sent before this
    // point go into worstQuiet, as a figure to compare with those during the saves.
    const std::uint64_t saveAt = nowNs() - t0;
    // A console save every 3 s while registrations pour in.
    double saveMs = 0;
    for (int k = 0; k < (quick ? 2 : 9); ++k) {
        saveMs = std::max(saveMs, console(server, "save"));
        sleepMs(3000);
    }
    // Then 30 s more of them: the journal passes 8 MiB and asks for a save.
    sleepMs(quick ? 3000 : 30000);
    perTick = 0;
    for (int k = 0; k < (quick ? 5 : 70) && !stop.load(); ++k) {
        perTick = 10;  // ten registrations, one a second on average
        sleepMs(10);
        perTick = 0;
        sleepMs(990);
    }
    stop = true;
    // Both threads write to variables of this function, so they must be joined before the samples
    // are read and before the server is ended.
    prober.join();
    registrar.join();
    const std::uint64_t runNs = nowNs() - t0;
    endProc(server);
    // The writes the log shows: renames of server.db (saves) and of the
    // journal (rewrites), and the synced calls.
    std::string log = readFile(logTmpl);
    unlink(logTmpl);
    // The closing quote and bracket make this match a call whose last argument ends in server.db.
    // The temporary name "server.db.tmp" does not match.
    const std::size_t saves = countOf(log, "server.db\")");
    const std::size_t rewrites = countOf(log, "server.journal\")");
    // The two searches do not count a call twice, as "fdatasync(" does not contain "fsync(".
    const std::size_t syncs = countOf(log, "fdatasync(") + countOf(log, "fsync(");
    std::uint32_t worst = 0, worstQuiet = 0, lost = 0;
    std::vector<std::uint32_t> all;
    for (const sample& x : samples) {
        if (x.us == UINT32_MAX) {
            ++lost;
            continue;
        }
        all.push_back(x.us);
        worst = std::max(worst, x.us);
        if (x.at < saveAt)
            worstQuiet = std::max(worstQuiet, x.us);
    }
    // Each save and each rewrite of the journal, from the removal of its
    // temporary file to its rename, and the longest reply sent in it.
    struct window {
        std::string what;
        double from, to;
        std::uint32_t worstUs = 0;
    };
    std::vector<window> windows;
    std::map<std::string, double> begun;
    for (std::size_t at = 0; at < log.size();) {
        // find() gives npos when the last line has no newline; the min() turns that into the end
        // of the log, and the loop then finishes.
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        double when = 0;
        // With -f each line starts with a process id, so the time is read from behind the first
        // space. Lines without a number there are skipped.
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || std::sscanf(line.c_str() + space + 1, "%lf", &when) != 1)
            continue;
        when -= t0Real;
        for (const char* file : {"server.db", "server.journal"}) {
            const std::string temp = std::string("\"") + file + ".tmp\"";
            // A save's cut, and whatever it waits for, comes just before
            // the removal of its temporary file: the window opens a second
            // earlier.
            if (line.find("unlink(" + temp) != std::string::npos)
                begun[file] = when - 1.0;
            else if (line.find("rename(" + temp) != std::string::npos && begun.count(file))
                windows.push_back({std::string(file) == "server.db" ? "save" : "journal rewrite", begun[file],
                                   when + 0.05});
        }
    }
    std::uint32_t worstInWindows = 0;
    for (window& w : windows) {
        // A sample belongs to a window by the time its request was sent. Lost ones are left out
        // here, because their UINT32_MAX would hide the real times; the verdict checks them
        // separately.
        for (const sample& x : samples)
            if (x.us != UINT32_MAX && double(x.at) / 1e9 >= w.from && double(x.at) / 1e9 <= w.to)
                w.worstUs = std::max(w.worstUs, x.us);
        worstInWindows = std::max(worstInWindows, w.worstUs);
        note("  %s from %.2f to %.2f s: longest reply %.2f ms", w.what.c_str(), w.from, w.to, w.worstUs / 1000.0);
    }
    std::vector<sample> slowest(samples);
    // Lost probes sort to the front, since they carry the largest possible value.
    std::sort(slowest.begin(), slowest.end(), [](const sample& a, const sample& b) { return a.us > b.us; });
    for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest.size()); ++i)
        note("  slow reply at %.2f s: %.2f ms", double(slowest[i].at) / 1e9, slowest[i].us / 1000.0);
    std::sort(all.begin(), all.end());
    const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100] / 1000.0;
    note("  %zu probes over %.1f s, %llu registrations answered; longest console save %.0f ms; %zu saves and %zu journal "
         "rewrites in place, %zu syncs delayed",
         samples.size(), double(runNs) / 1e9, (unsigned long long)registered.load(), saveMs, saves, rewrites, syncs);
    row("fdatasync delayed 400 ms: longest reply during the saves (console, compaction's, autosave, exit) and "
        "journal rewrites; over the whole run; p99; lost",
        fmt("%.2f ms in %zu saves and %zu rewrites; %.2f ms over the run (%.2f ms before the first save); p99 "
            "%.2f ms; %u lost of %zu",
            worstInWindows / 1000.0, saves, rewrites, worst / 1000.0, worstQuiet / 1000.0, p99, lost, samples.size()),
        "<= 5 ms during saves", worstInWindows <= 5000 && lost == 0);
}

// The pid of the process strace (pid `tracer`) runs: its first child.
pid_t tracee(pid_t tracer)
{
    for (int tries = 0; tries < 200; ++tries) {
        const std::string kids = readFile("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                                          "/children");
        if (!kids.empty())
            return pid_t(std::atol(kids.c_str()));
        sleepMs(10);
    }
    return -1;
}

// A SIGKILL in the middle of a console save on a slow disk (every fdatasync
// and fsync delayed by 400 ms, 200,000 accounts): registrations one after
// another, each answered, until the kill; then tarnwick-db (beside the
// server) says how many accounts the files hold. The oldest registration
// answered but not kept says how much the crash lost. Several rounds, the
// kill 0.2 to 2.6 s into the save.
void phaseKillDuringSave()
{
    note("killsave: SIGKILL during a save, every fdatasync and fsync delayed by 400 ms");
    if (system("strace -V >/dev/null 2>&1") != 0) {
        note("  strace not found: skipped");
        return;
    }
    const std::string dbTool = std::filesystem::path(serverPath).parent_path().string() + "/tarnwick-db";
    const std::uint32_t base = 200000;
    // Built once and written afresh for each round by startServer(), so all rounds begin with the
    // same 200,000 accounts.
    const Bytes db = accountsFile("k", base);
    double worstLoss = 0;
    int rounds = 0;
    for (int round = 0; round < (quick ? 3 : 8); ++round) {
        serverWrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=fdatasync,fsync",
                         "-e", "inject=fdatasync:delay_enter=400000", "-e", "inject=fsync:delay_enter=400000"};
        Proc server;
        const double started = startServer(server, db);
        serverWrapper.clear();
        const pid_t target = started < 0 ? -1 : tracee(server.pid);
        if (target < 0) {
            note("server did not start");
            endProc(server, SIGKILL);
            continue;
        }
        std::atomic<bool> stop{false};
        // Entry k is the time at which registration k was answered. The registrar sends the next
        // one just after the last was answered, so the order of the list is the order in which the
        // server took them. It is read after the join.
        std::vector<std::uint64_t> answered;  // ns, per registration in order
        std::thread registrar([&] {
            int fd = clientSocket(server.port);
            std::uint8_t buf[256];
            for (std::uint32_t i = 0; !stop.load(); ++i) {
                char name[16];
                bench::nameOf(name, "n", i);
                const int n = bench::buildRegister(buf, i, name, PASSWORD);
                send(fd, buf, std::size_t(n), 0);
                pollfd pf{fd, POLLIN, 0};
                std::uint8_t d[256];
                // Also ends the thread after the kill: the socket then reports an error or nothing
                // comes for two seconds, and either way there is no further answer.
                if (poll(&pf, 1, 2000) <= 0 || recv(fd, d, sizeof d, 0) < 20)
                    break;
                answered.push_back(nowNs());
                sleepMs(2);
            }
            close(fd);
        });
        sleepMs(1500);
        const std::string line = "save\n";
        if (write(server.in, line.data(), line.size()) != ssize_t(line.size()))
            note("console write failed");
        // Moves the kill by 300 ms in each round, to hit different points of the save: 200 ms in
        // round 0, 500 ms in round 1, up to 2300 ms in round 7.
        sleepMs(200 + 300 * std::uint32_t(round));
        const std::uint64_t killedAt = nowNs();
        // Goes to the server itself and not to strace, so that it dies at once in the middle of
        // its work.
        kill(target, SIGKILL);
        stop = true;
        registrar.join();
        waitpid(server.pid, nullptr, 0);  // strace ends once its server is gone
        // strace has just been reaped, so its pid must not be signalled again. The endProc()
        // further down then closes the console and removes the directory, after the files have
        // been checked.
        server.pid = -1;
        // What a restart would load: the accounts after the journal's replay.
        std::string out;
        if (FILE* f = popen((dbTool + " check " + server.dir + "/server.db 2>/dev/null").c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f))
                out += buf;
            pclose(f);
        }
        std::size_t at = out.find(" accounts after replay");
        std::uint64_t accounts = 0;
        if (at != std::string::npos) {
            // The number stands between the last ", " before the phrase and the phrase itself: ",
            // 200480 accounts after replay" gives 200480.
            const std::size_t from = out.rfind(", ", at);
            accounts = std::strtoull(out.c_str() + from + 2, nullptr, 10);
        } else {
            // Without that phrase the number at the start of the last line is taken; the search
            // starts before the final newline. An empty output gives 0, which is below `base`, so
            // the round is reported and not counted.
            accounts = std::strtoull(out.c_str() + (out.rfind('\n', out.size() - 2) + 1), nullptr, 10);
        }
        endProc(server, SIGKILL, 100);
        if (accounts < base) {
            note("  round %d: tarnwick-db said: %s", round, out.c_str());
            continue;
        }
        const std::uint64_t kept = accounts - base;
        // Registrations are kept in order, so the first one lost has index `kept`. With 200,480
        // accounts found and 500 answered, that is answered[480], and the loss is the time from
        // its answer to the kill. If at least as many were kept as answered, nothing was lost.
        const double loss = kept < answered.size() ? double(killedAt - answered[kept]) / 1e9 : 0;
        note("  round %d: kill %u ms into the save; %zu registrations answered, %llu kept; oldest lost answered %.2f s "
             "before the kill",
             round, 200 + 300 * unsigned(round), answered.size(), (unsigned long long)kept, loss);
        worstLoss = std::max(worstLoss, loss);
        ++rounds;
    }
    row("SIGKILL during a save, fdatasync and fsync delayed 400 ms: oldest registration lost (answered before the kill)",
        fmt("%.2f s over %d rounds", worstLoss, rounds), "<= 1 s", rounds > 0 && worstLoss <= 1.0);
}

bool wanted(const std::string& phases, const char* name)
{
    if (phases.empty())
        return true;
    // Commas around both the list and the name make whole words match: "idle" is found in
    // ",idle,tick," but not in ",idleloop,". An empty list selects all phases.
    std::string list = "," + phases + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

int main(int argc, char** argv)
{
    std::string phases;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--server" && i + 1 < argc)
            serverPath = argv[++i];
        else if (a == "--client" && i + 1 < argc)
            clientPath = argv[++i];
        else if (a == "--phases" && i + 1 < argc)
            phases = argv[++i];
        else if (a == "--server-cpus" && i + 1 < argc && parseCpus(argv[i + 1], serverCpus))
            serverCpusSet = ++i;
        else if (a == "--client-cpus" && i + 1 < argc && parseCpus(argv[i + 1], clientCpus))
            clientCpusSet = ++i;
        else if (a == "--probe-cpu" && i + 1 < argc)
            probeCpu = std::atoi(argv[++i]);
        else if (a == "--tick-users" && i + 1 < argc)
            tickUsers = parseCounts(argv[++i]);
        else if (a == "--ceiling-users" && i + 1 < argc)
            ceilingUsers = parseCounts(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--server PATH] [--client PATH] [--phases LIST]\n"
                         "          [--server-cpus LIST] [--client-cpus LIST] [--probe-cpu N] [--tick-users N,..]\n"
                         "          [--ceiling-users N,..]\n"
                         "phases: idle,idleloop,throughput,pinned,tick,bots,ceiling,accounts,fsyncdelay,killsave (default: all)\n",
                         argv[0]);
            return 2;
        }
    }
    // The server on its CPUs (as taskset would start it), the driver and its
    // clients on the others unless told where.
    if (clientCpusSet) {
        // Done before any phase runs, because threads and child processes inherit the affinity of
        // the one that starts them.
        sched_setaffinity(0, sizeof clientCpus, &clientCpus);
    } else if (serverCpusSet) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        CPU_ZERO(&clientCpus);
        for (int c = 0; c < n; ++c)
            if (!CPU_ISSET(c, &serverCpus))
                CPU_SET(c, &clientCpus);
        sched_setaffinity(0, sizeof clientCpus, &clientCpus);
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // A write to the console of a server that has died then returns an error, which console()
    // reports as -1. By default the signal would end the driver.
    signal(SIGPIPE, SIG_IGN);

    // The order matters for the results: the idle phase has to come before the accounts phase,
    // which needs its memory figure. The order of names in --phases has no influence.
    if (wanted(phases, "idle"))
        phaseIdle();
    if (wanted(phases, "idleloop"))
        phaseIdleAgainstLoop();
    if (wanted(phases, "throughput"))
        phaseThroughput();
    if (wanted(phases, "pinned"))
        phasePinned();
    if (wanted(phases, "tick"))
        for (std::uint32_t users : tickUsers)
            phaseTick(users, users == 10000 ? "<= 30 ms" : nullptr);
    if (wanted(phases, "bots"))
        phaseBots(1000, quick ? 5 : 15);
    if (wanted(phases, "ceiling"))
        for (std::uint32_t users : ceilingUsers)
            phaseTick(users);
    if (wanted(phases, "accounts"))
        phaseAccounts();
    if (wanted(phases, "fsyncdelay"))
        phaseFsyncDelay();
    if (wanted(phases, "killsave"))
        phaseKillDuringSave();
    // Nothing should be left on the list here, as the phases end their own processes; this catches
    // one that was missed.
    endAll();

    std::printf("Machine: %ld cores online; server %s\n\n", sysconf(_SC_NPROCESSORS_ONLN), serverPath);
    std::printf("| Measure | Result | Goal | |\n|---|---|---|---|\n");
    // The table is printed in one piece at the end, in the order in which the phases added their
    // rows. The exit code is 0 whatever the verdicts say, so a script has to read the last column.
    for (const Row& r : rows)
        std::printf("| %s | %s | %s | %s |\n", r.what.c_str(), r.result.c_str(), r.goal.c_str(), r.verdict.c_str());
    return 0;
}
