/*
 * Runs a server binary as a child process for tests and talks to it over pipes and UDP. The Server
 * constructor prepares the directory and port, start forks and executes the binary, and pump moves
 * the child's standard output into outText_, which output, waitFor and console search or return.
 * Packet collects fields and serialises them in descending bit order; parseReply and
 * Reply::offsetOf read datagrams by the same layout, so fieldSize has to agree with what the
 * Packet methods write. Client sends such packets over loopback, and login stores the uid and
 * token that request later copies. Time limits are turned into deadlines on a steady clock, so
 * repeated short waits do not add up beyond the limit.
 */
#include "support/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#ifndef TARNWICK_SERVER_PATH
#define TARNWICK_SERVER_PATH "tarnwick-server"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and one set to nothing both give an empty string, so callers test empty()
// alone.
std::string fromEnvironment(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The server under test: TARNWICK_SERVER names another binary than the one
// built beside the tests; TARNWICK_RUNNER names a program that runs it (wine64
// for the Windows build).
std::string serverPath()
{
    std::string p = fromEnvironment("TARNWICK_SERVER");
    return p.empty() ? TARNWICK_SERVER_PATH : p;
}

// Text written by a Windows program in text mode: each CR LF becomes LF. A
// LF without its CR is kept and counted.
void appendWindowsText(std::string& to, bool& pendingCr, std::size_t& bareLf, const char* data, std::size_t n)
{
    // A CR is held back until the next character shows whether it belongs to a CR LF, and
    // pendingCr carries it from one call to the next, so a pair split between two reads is still
    // joined. For example "a\r\r\nb" becomes "a\r\nb" with no bare LF counted, while "a\nb" is
    // kept and counts one.
    for (std::size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (pendingCr) {
            pendingCr = false;
            if (c == '\n') {
                to += '\n';
                continue;
            }
            to += '\r';
        }
        if (c == '\r')
            pendingCr = true;
        else {
            bareLf += c == '\n';
            to += c;
        }
    }
}

// Never negative, since poll takes a negative time-out as "wait for ever". Less than a whole
// millisecond left counts as 0, which callers treat as expired.
int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Low byte first, whatever the host's byte order: 0x11223344 is appended as 44 33 22 11.
void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

// Copies the bit pattern, not the numeric value: 1.0f gives 0x3F800000, which put32 then writes as
// 00 00 80 3F.
std::uint32_t floatBits(float f)
{
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Yields exactly `size` bytes: a shorter string is padded with zeros, a longer one is cut. A
// string that fills the field has no terminating zero.
Bytes textField(const std::string& s, std::size_t size)
{
    Bytes b(size, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), size));
    return b;
}

}  // namespace

// Bytes that each field takes in a datagram. Reply::offsetOf adds these up, so a wrong size here
// moves the offset of every lower bit's field. An unknown bit counts as 0 bytes.
int fieldSize(std::uint32_t bit)
{
    switch (bit) {
    case F_VERSION: case F_UID: case F_MAP: case F_SEQ: case F_ITEM: case F_CID: return 4;
    case F_NAME: case F_PASSWORD: return 16;
    case F_HASH: case F_POSITION: return 8;
    case F_FASHION: return 20;
    case F_TEXT: return 48;
    case F_LISTPERSONA: return 160;
    case F_LISTCHAT: return 24;
    case F_LISTITEM: return 80;
    default: return 0;
    }
}

bool windowsBuild() { return !fromEnvironment("TARNWICK_RUNNER").empty(); }

std::string serverPath(const std::string& hostPath)
{
    // Relative and empty paths pass through unchanged. On the Windows build "/tmp/a" becomes
    // "Z:\tmp\a".
    if (!windowsBuild() || hostPath.empty() || hostPath[0] != '/')
        return hostPath;
    std::string p = "Z:" + hostPath;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

std::string hostPath(const std::string& serverPath)
{
    if (!windowsBuild() || serverPath.rfind("Z:\\", 0) != 0)
        return serverPath;
    // Dropping the two characters "Z:" keeps the first backslash, which turns into the leading
    // slash: "Z:\tmp\a" gives "/tmp/a".
    std::string p = serverPath.substr(2);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// Other signals, SIGKILL among them, go through unchanged on both builds.
int stopSignal(int sig) { return windowsBuild() && (sig == SIGTERM || sig == SIGHUP) ? SIGINT : sig; }

std::string windowsTextToLf(const std::string& text, std::size_t& bareLf)
{
    std::string out;
    bool pendingCr = false;
    bareLf = 0;
    appendWindowsText(out, pendingCr, bareLf, text.data(), text.size());
    // The text is complete here, so a CR still held at its end can have no LF to come and is put
    // back. Server::pump instead keeps it in pendingCr_ for the next read.
    return pendingCr ? out + '\r' : out;
}

// Servers under test get ports below the kernel's ephemeral range (32768 and
// up), where no client socket of a test is ever bound: another test's server
// may still send tick packets toward a client port after that client closed,
// and such strays must never reach a server. Each test process starts at a
// point of its own and checks that the port is free.
namespace {
bool portIsFree(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding to every local address also finds a port that is taken on just one of them. The
    // probe is closed again at once, so the port is tested but not reserved.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return free;
}
}  // namespace

bool portFreeWithin(std::uint16_t port, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The port is tried before the clock is looked at, so even `ms` of 0 makes one attempt.
    while (!portIsFree(port)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::uint16_t freePort()
{
    constexpr unsigned first = 20000, count = 12000;
    // Test processes running side by side have different pids and so tend to start at different
    // ports; the factor spreads neighbouring pids 37 ports apart. Being static, `next` moves on
    // with each call, so a port just handed out is not offered again until the range has gone
    // round.
    static unsigned next = unsigned(getpid()) * 37u;
    for (unsigned tries = 0; tries < count; ++tries) {
        // The remainder is taken before the addition, so ports run from 20000 to 31999. With pid
        // 1000 the first is 20000 + 37000 % 12000 = 21000.
        auto port = std::uint16_t(first + next++ % count);
        if (portIsFree(port))
            return port;
    }
    throw std::runtime_error("no free UDP port below 32000");
}

std::string makeTempDir()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-e2e-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void removeTree(const std::string& path)
{
    // The error_code overload reports failures without throwing; the Server destructor calls this,
    // and an exception leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A file that cannot be opened reads as empty, the same as an empty file.
Bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Ten bytes: the port in the first two, low byte first, then two 32-bit words. The Server
// constructor reads the port back from those first two bytes.
Bytes serverDat(std::uint16_t port, std::uint32_t version, std::uint32_t mapTotal)
{
    Bytes b;
    put16(b, port);
    put32(b, version);
    put32(b, mapTotal);
    return b;
}

// The cells are copied as given and their number is not compared with width times height, so the
// caller has to supply a matching count. Each warp takes 20 bytes; a 16 x 16 map without warps is
// 2 + 2 + 256 + 2 = 262 bytes.
Bytes mapFile(std::uint16_t width, std::uint16_t height, const Bytes& cells, const std::vector<MapWarp>& warps)
{
    Bytes b;
    put16(b, width);
    put16(b, height);
    b.insert(b.end(), cells.begin(), cells.end());
    put16(b, std::uint16_t(warps.size()));
    for (const MapWarp& w : warps) {
        put32(b, std::uint32_t(w.kind));
        put16(b, w.tileX);
        put16(b, w.tileY);
        put32(b, w.targetMap);
        put32(b, floatBits(w.targetX));
        put32(b, floatBits(w.targetY));
    }
    return b;
}

// ---- Server -----------------------------------------------------------------

Server::Server(ServerOptions options) : options_(std::move(options))
{
    dir_ = options_.dir.empty() ? makeTempDir() : options_.dir;
    // A directory passed in belongs to the caller and outlives this object, which is what lets a
    // second Server restart on the same files.
    keepDir = !options_.dir.empty();
    // In a reused directory an existing server.dat decides the port, and it is left as it is:
    // version and mapTotal of the options have no effect then.
    if (fileExists(dir_ + "/server.dat") && !options_.dir.empty()) {
        Bytes dat = readFile(dir_ + "/server.dat");
        port_ = std::uint16_t(dat[0] | dat[1] << 8);
    } else {
        // Without a configuration file the port cannot be chosen here, so port() reports 10101.
        port_ = options_.writeConfig ? freePort() : 10101;
        if (options_.writeConfig)
            writeFile(dir_ + "/server.dat", serverDat(port_, options_.version, options_.mapTotal));
    }
    // A map already in the directory is kept, so a restart sees the same one.
    if (options_.openMap && !fileExists(dir_ + "/map/0.esm")) {
        std::filesystem::create_directories(dir_ + "/map");
        writeFile(dir_ + "/map/0.esm", mapFile(16, 16, Bytes(256, 0)));
    }
}

Server::~Server()
{
    // The process is killed and reaped before its directory is removed, so that it cannot go on
    // writing files there during the removal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    if (!keepDir)
        removeTree(dir_);
}

namespace {
// Ports that a server of this process has bound. Under wine a killed
// server's socket outlives its process for a moment (the wine server closes
// it), so a server started again on such a port waits until it is free.
std::vector<std::uint16_t> portsBound;
}  // namespace

void Server::start(bool waitForPrompt)
{
    if (windowsBuild() && std::find(portsBound.begin(), portsBound.end(), port_) != portsBound.end())
        portFreeWithin(port_, 30000);  // else the start says the port is taken, as it would
    int inPipe[2], outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0)
        throw std::runtime_error("pipe failed");
    std::string errPath = dir_ + "/stderr.txt";
    const bool other = options_.asAnotherUser && geteuid() == 0 && !windowsBuild();
    if (other) {  // so that permissions hold for the server
        // Each entry is tried even after one has failed, since lchown stands before `&& given`.
        // lchown changes a symbolic link itself and not the file it points to.
        bool given = chown(dir_.c_str(), 65534, 65534) == 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
            given = lchown(entry.path().c_str(), 65534, 65534) == 0 && given;
        if (!given)
            throw std::runtime_error("could not give " + dir_ + " to user 65534");
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The console ends become descriptors 0 and 1, which stay open across exec.
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        // Opened before the change of user and before chdir, so a relative dir_ still resolves and
        // the permissions of the test process apply. O_APPEND keeps the text of earlier starts in
        // the same directory.
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0)
            dup2(err, 2);
        // The child has to drop its own copy of inPipe[1]: while it held a write end of its
        // standard input, it could never see end of file there after closeInput.
        close(inPipe[0]);
        close(inPipe[1]);
        close(outPipe[0]);
        close(outPipe[1]);
        if (options_.fileSizeLimit >= 0) {
            rlimit rl{rlim_t(options_.fileSizeLimit), rlim_t(options_.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &rl);
            // An ignored signal stays ignored across exec, so this holds for the server too; by
            // default SIGXFSZ would end the process.
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
        }
        if (options_.dataLimit >= 0) {
            rlimit rl{rlim_t(options_.dataLimit), rlim_t(options_.dataLimit)};
            setrlimit(RLIMIT_DATA, &rl);
        }
        // The order matters: after setuid the process may no longer change its groups. Exit codes
        // 125, 126 and 127 tell a failed change of user, chdir and exec apart. _exit skips the
        // exit handlers and stdio buffers copied from the test process.
        if (other && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(125);
        if (chdir(options_.cwd.empty() ? dir_.c_str() : options_.cwd.c_str()) != 0)
            _exit(126);
        // A runner of the options (strace), else TARNWICK_RUNNER's (wine64).
        std::vector<std::string> runner = options_.runner;
        if (runner.empty() && !fromEnvironment("TARNWICK_RUNNER").empty())
            runner.push_back(fromEnvironment("TARNWICK_RUNNER"));
        std::string program = serverPath();
        // argv holds pointers into `runner`, `program` and options_.args, so none of these strings
        // may change before exec. A runner of {"strace", "-f"} with the argument "x" gives: strace
        // -f <program> x.
        std::vector<char*> argv;
        for (std::string& a : runner)
            argv.push_back(a.data());
        argv.push_back(runner.empty() ? const_cast<char*>("tarnwick-server") : program.data());
        for (std::string& a : options_.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // execv takes the program's path as written, relative to the directory just entered;
        // execvp looks the runner up in PATH.
        if (runner.empty())
            execv(program.c_str(), argv.data());
        else
            execvp(runner[0].c_str(), argv.data());
        _exit(127);
    }
    // The parent drops the child's ends. If it kept outPipe[1], reading out_ would never reach end
    // of file after the server exits.
    close(inPipe[0]);
    close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    // pump reads until nothing is left, which needs a read that fails on an empty pipe and does
    // not block.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    // Each start begins with empty output, so positions in outText_ from an earlier run no longer
    // apply.
    outText_.clear();
    pendingCr_ = false;
    // A start takes milliseconds; a large journal under a sanitizer on a
    // busy machine, seconds. A server that never prompts costs this once.
    if (waitForPrompt && !waitFor("admin> ", 30000))
        throw std::runtime_error("server did not start: " + outText_);
    if (waitForPrompt && std::find(portsBound.begin(), portsBound.end(), port_) == portsBound.end())
        portsBound.push_back(port_);
}

namespace {

// Whether a thread of `pid` waits in the kernel to write to a pipe.
bool writingToAFullPipe(pid_t pid)
{
    // With an error_code, a process that is already gone gives an empty listing and so false, not
    // an exception.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "wchan");
        std::string where;
        std::getline(in, where);
        if (where.find("pipe_write") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

bool Server::waitForFullOutputPipe(int ms)
{
    // A writer held up by the full pipe waits in the kernel's pipe_write.
    // Where the kernel does not say where a thread waits: the pipe holding
    // at least half its capacity (small writes leave parts of its pages
    // unused) and nothing more coming for 200 ms.
    const int capacity = fcntl(out_, F_GETPIPE_SZ);
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // No pipe holds -1 bytes, so the first pass always records the amount and starts the 200 ms
    // from there.
    int last = -1;
    auto since = Clock::now();
    for (;;) {
        if (writingToAFullPipe(pid_))
            return true;
        int held = 0;
        if (ioctl(out_, FIONREAD, &held) != 0)
            return false;
        // A change in the amount restarts the quiet period. With a capacity of 65536, at least
        // 32768 bytes have to lie unchanged for 200 ms. Nothing in this loop may call pump, since
        // reading would make room for the held-up writer.
        if (held != last) {
            last = held;
            since = Clock::now();
        } else if (capacity > 0 && held >= capacity / 2 && Clock::now() - since >= std::chrono::milliseconds(200)) {
            return true;
        }
        if (msLeft(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits up to `ms` for the first bytes, then takes all that is there without waiting again. Once
// the server's end is closed, poll returns at once and read gives 0, so nothing is added.
void Server::pump(int ms)
{
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            break;
        if (!windowsBuild()) {
            outText_.append(buf, std::size_t(n));
            continue;
        }
        std::size_t bare = 0;
        appendWindowsText(outText_, pendingCr_, bare, buf, std::size_t(n));
        // One failure per Server object is enough; without the flag, each further read with a bare
        // LF would add another one quoting the whole output.
        if (bare > 0 && !bareLfReported_) {
            ADD_FAILURE() << "the Windows server wrote a line end without CR: " << outText_;
            bareLfReported_ = true;
        }
    }
}

std::string Server::output(int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Runs at least once and uses up the whole of `ms`, however early output comes. The pump(0)
    // after the loop takes what arrived at the very end.
    do
        pump(msLeft(deadline));
    while (msLeft(deadline) > 0);
    pump(0);
    return outText_;
}

bool Server::waitFor(const std::string& text, int ms, std::size_t from)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // `from` may lie beyond the text so far; the size test keeps waiting until the output has
        // grown to it. Text already received counts, and with `ms` of 0 only that text is
        // searched, with nothing read.
        if (outText_.size() >= from && outText_.find(text, from) != std::string::npos)
            return true;
        int left = msLeft(deadline);
        if (left == 0)
            return false;
        pump(std::min(left, 50));
    }
}

void Server::input(const std::string& bytes)
{
    std::size_t done = 0;
    // A pipe may take only part of a large write, so the rest is sent from where the last write
    // stopped.
    while (done < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("console write failed");
        done += std::size_t(n);
    }
}

void Server::closeInput()
{
    if (in_ >= 0)
        close(in_);
    // Keeps the destructor from closing a descriptor number that may by then belong to another
    // file. A later input() throws, as writing to -1 fails.
    in_ = -1;
}

std::string Server::console(const std::string& line, int ms)
{
    // Output already waiting is taken in first, so that an earlier prompt lies before `from` and
    // is not mistaken for the answer's. If outText_ is "admin> ", `from` is 7, and an answer of
    // "ok\nadmin> " returns "ok\n".
    pump(0);
    std::size_t from = outText_.size();
    input(line + "\n");
    // A missing prompt does not throw: the marker at the end of the returned text makes it show in
    // the test's comparison.
    if (!waitFor("admin> ", ms, from))
        return outText_.substr(from) + "<no prompt>";
    std::size_t end = outText_.find("admin> ", from);
    return outText_.substr(from, end - from);
}

int Server::wait(int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The child is reaped and its pid may be given to another process, so it must not be
            // signalled any more.
            pid_ = -1;
            pump(0);
            // The wine server lets go of a killed process's socket a moment
            // (seconds at times) after the process is gone; a restart on the
            // port waits for it.
            if (windowsBuild() && WIFSIGNALED(status))
                for (int i = 0; i < 500 && !portIsFree(port_); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return status;
        }
        if (msLeft(deadline) == 0)
            return -1;
        // Serves as the pause between two looks and also empties the pipe; a server blocked on a
        // full output pipe could not reach its exit.
        pump(20);
    }
}

int Server::stop(int sig, int ms)
{
    if (pid_ <= 0)
        return -1;
    sig = stopSignal(sig);
    kill(pid_, sig);
    int status;
    // The two waits share `ms`: with the default 5000 the first takes up to 3000 and the second up
    // to 2000.
    if (windowsBuild() && sig == SIGINT && ms > 3000) {
        // Under load wine may drop a Ctrl+C that comes at a busy moment; a
        // second one changes nothing for a server that is already stopping.
        status = wait(3000);
        if (status == -1) {
            kill(pid_, SIGINT);
            status = wait(ms - 3000);
        }
    } else {
        status = wait(ms);
    }
    // SIGKILL cannot be caught, so the blocking waitpid comes to an end. The caller still gets -1,
    // which marks the time-out.
    if (status == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return status;
}

bool Server::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string Server::stderrText()
{
    Bytes b = readFile(dir_ + "/stderr.txt");
    if (!windowsBuild())
        return std::string(b.begin(), b.end());
    // The count is dropped: bare LFs are reported for standard output, in pump, but not for
    // standard error.
    std::size_t bare = 0;
    return windowsTextToLf(std::string(b.begin(), b.end()), bare);
}

// ---- Packet -----------------------------------------------------------------

Packet& Packet::field(std::uint32_t bit, Bytes value)
{
    fields.emplace_back(bit, std::move(value));
    return *this;
}

Packet& Packet::version(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return field(F_VERSION, b);
}

// Adds a uid among the fields; the `uid` member, which goes into the header, is separate and stays
// as it is.
Packet& Packet::uidField(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return field(F_UID, b);
}

Packet& Packet::name(const std::string& s) { return field(F_NAME, textField(s, 16)); }
Packet& Packet::password(const std::string& s) { return field(F_PASSWORD, textField(s, 16)); }
// Goes through a string built from both iterators, so zero bytes within the hash are kept; the
// result is cut or padded to 8 bytes.
Packet& Packet::hash(const Bytes& h) { return field(F_HASH, textField(std::string(h.begin(), h.end()), 8)); }

Packet& Packet::fashion(const std::array<std::uint16_t, 10>& f) { return field(F_FASHION, fashionField(f)); }

Packet& Packet::map(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return field(F_MAP, b);
}

Packet& Packet::position(float x, float y)
{
    Bytes b;
    put32(b, floatBits(x));
    put32(b, floatBits(y));
    return field(F_POSITION, b);
}

Packet& Packet::seq(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return field(F_SEQ, b);
}

Packet& Packet::text(const std::string& s) { return field(F_TEXT, textField(s, 48)); }

Packet& Packet::item(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return field(F_ITEM, b);
}

Packet& Packet::cid(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return field(F_CID, b);
}

Bytes Packet::bytes() const
{
    // extraFlags can announce a field whose bytes are absent, as only entries of `fields` add
    // data.
    std::uint32_t flags = extraFlags;
    for (const auto& f : fields)
        flags |= f.first;
    Bytes b;
    put32(b, tag);
    put32(b, stamp);
    put32(b, uid);
    put32(b, type);
    put32(b, flags);
    // The shift turns the last bit into 0, which ends the loop. A field added twice sets its flag
    // once but is written twice, in the order added.
    for (std::uint32_t bit = 0x80000000u; bit; bit >>= 1)
        for (const auto& f : fields)
            if (f.first == bit)
                b.insert(b.end(), f.second.begin(), f.second.end());
    return b;
}

// ---- Reply ------------------------------------------------------------------

std::uint32_t Reply::u32At(std::size_t off) const
{
    // at() throws std::out_of_range when a datagram is too short for the value, so a test fails
    // instead of reading past the end.
    return std::uint32_t(raw.at(off)) | std::uint32_t(raw.at(off + 1)) << 8 | std::uint32_t(raw.at(off + 2)) << 16 |
           std::uint32_t(raw.at(off + 3)) << 24;
}

float Reply::f32At(std::size_t off) const
{
    std::uint32_t v = u32At(off);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

int Reply::offsetOf(std::uint32_t bit) const
{
    if (!(flags & bit))
        return -1;
    // The fields follow the 20-byte header from the highest bit down, so the offset is the header
    // plus the sizes of all higher fields present. With F_VERSION, F_NAME and F_HASH set, F_HASH
    // lies at 20 + 4 + 16 = 40. `bit` has to be a single flag, or the loop never meets it.
    int off = 20;
    for (std::uint32_t b = 0x80000000u; b != bit; b >>= 1)
        if (flags & b)
            off += fieldSize(b);
    return off;
}

std::optional<Reply> parseReply(const Bytes& raw)
{
    // Five header words of 4 bytes are the least a reply can have. Whether the fields announced in
    // `flags` are all there is not checked here.
    if (raw.size() < 20)
        return std::nullopt;
    Reply r;
    r.raw = raw;
    r.tag = r.u32At(0);
    r.stamp = r.u32At(4);
    r.uid = r.u32At(8);
    r.type = r.u32At(12);
    r.flags = r.u32At(16);
    return r;
}

// ---- Client -----------------------------------------------------------------

Client::Client(std::uint16_t serverPort) : serverPort_(serverPort)
{
    // SOCK_CLOEXEC keeps a server started later from inheriting this socket, which would hold the
    // client's port after the Client is gone.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; localPort() asks for it afterwards.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Asks for a receive buffer of 1 MiB, so that datagrams can queue while the test is busy
    // elsewhere; the kernel drops those that do not fit.
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

void Client::send(const Bytes& datagram)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort_);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<Reply> Client::recv(int ms)
{
    // Only the server under test counts: tests run side by side, and another
    // test's server may still send toward a port the kernel has handed on.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The deadline is fixed before the loop, so skipped strangers do not lengthen the wait. An
        // empty result means a time-out, a socket error or a datagram shorter than the header.
        if (poll(&p, 1, msLeft(deadline)) <= 0)
            return std::nullopt;
        Bytes buf(2048);
        sockaddr_in src{};
        socklen_t srcLen = sizeof src;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
        if (n < 0)
            return std::nullopt;
        if (ntohs(src.sin_port) != serverPort_)
            continue;
        buf.resize(std::size_t(n));
        return parseReply(buf);
    }
}

// Datagrams of other types are taken from the socket and lost, so a test that needs several types
// has to ask for them in the order they arrive.
std::optional<Reply> Client::recvType(std::uint32_t type, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto r = recv(msLeft(deadline));
        if (!r)
            return std::nullopt;
        if (r->type == type)
            return r;
    }
}

// A true result has normally taken the whole of `ms`, and what arrived meanwhile is consumed.
bool Client::silent(std::uint32_t type, int ms) { return !recvType(type, ms); }

std::uint16_t Client::localPort() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Returns 252 when that answer comes within two seconds, else 0. The uid and token members are
// left alone; login sets them.
std::uint32_t Client::registerUser(const std::string& name, const std::string& pass, std::uint32_t stamp)
{
    Packet p;
    p.type = 1;
    p.stamp = stamp;
    p.name(name).password(pass).fashion({});
    send(p);
    auto r = recvType(252, 2000);
    return r ? r->type : 0;
}

std::optional<Reply> Client::login(const std::string& name, const std::string& pass, std::uint32_t version)
{
    Packet p;
    p.type = 2;
    p.version(version).name(name).password(pass);
    send(p);
    auto deadline = Clock::now() + std::chrono::milliseconds(2000);
    for (;;) {
        auto r = recv(msLeft(deadline));
        if (!r)
            return std::nullopt;
        if (r->type < 247)
            continue;  // tick packets of an earlier session
        // Only type 247 stores a new uid and token. Any higher type is returned to the caller as
        // well, with both members unchanged.
        if (r->type == 247) {
            uid = r->uid;
            int h = r->offsetOf(F_HASH);
            token.assign(r->raw.begin() + h, r->raw.begin() + h + 8);
        }
        return r;
    }
}

// The uid goes into the header and the token into the F_HASH field; the caller adds further fields
// to the returned packet before sending it.
Packet Client::request(std::uint32_t type) const
{
    Packet p;
    p.type = type;
    p.uid = uid;
    p.hash(token);
    return p;
}

}  // namespace e2e

namespace e2e {

Bytes fashionField(const std::array<std::uint16_t, 10>& v)
{
    Bytes b;
    // Only the low byte of value 1 is kept: 0x1234 is written as 0x34. Values 1 and 2 in the first
    // two places give the word 0x00010002, so the bytes 02 00 01 00.
    put32(b, std::uint32_t(v[0]) << 16 | (v[1] & 0xFFu));
    for (int k = 1; k < 5; ++k)
        put32(b, std::uint32_t(v[std::size_t(2 * k)]) << 16 | v[std::size_t(2 * k + 1)]);
    return b;
}

}  // namespace e2e

namespace e2e {

Client::Client(std::uint16_t serverPort, const std::string& localIp) : serverPort_(serverPort)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, localIp.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace e2e
