// End-to-end harness: the real server binary in a temporary directory on a
// free loopback port, its console on pipes, and UDP clients that speak the
// wire format built here independently of the server's own writers.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

// True when the tests drive the Windows build (TARNWICK_RUNNER is set, for
// example to wine64). Its standard output has CR LF line ends; the harness
// checks that every line ends so and gives the tests LF alone.
bool windowsBuild();

// A path as the server prints it, from the path the tests use: the same on
// Linux; on the Windows build the path on wine's Z: drive (Z:\tmp\...).
std::string serverPath(const std::string& hostPath);
// The other way: the tests' path of a path the server printed.
std::string hostPath(const std::string& serverPath);

// The signal that asks the server to stop as `sig` does on Linux: Windows has
// no SIGTERM or SIGHUP, and a console program stops on Ctrl+C, which wine
// delivers for SIGINT.
int stopSignal(int sig);

// The text a Windows program wrote in text mode with each CR LF made LF;
// `bareLf` counts the LFs that came without their CR.
std::string windowsTextToLf(const std::string& text, std::size_t& bareLf);

// Skips the running test against the Windows build, saying why.
#define E2E_SKIP_ON_WINDOWS(why)                                                                      \
    do {                                                                                              \
        if (::e2e::windowsBuild())                                                                    \
            GTEST_SKIP() << "not on the Windows build: " << why;                                      \
    } while (0)

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();
// Waits until nothing is bound to UDP `port` (a killed server's socket may
// outlive its process for a moment under wine). False after `ms`.
bool portFreeWithin(std::uint16_t port, int ms);

std::string makeTempDir();
void removeTree(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// server.dat bytes.
Bytes serverDat(std::uint16_t port, std::uint32_t version = 1, std::uint32_t mapTotal = 1);

// A map file: width, height, cells (row 0 first), warps.
struct MapWarp {
    std::int32_t kind;
    std::uint16_t tileX, tileY;
    std::uint32_t targetMap;
    float targetX, targetY;
};
Bytes mapFile(std::uint16_t width, std::uint16_t height, const Bytes& cells, const std::vector<MapWarp>& warps = {});

struct ServerOptions {
    std::uint32_t version = 1;
    std::uint32_t mapTotal = 1;
    bool writeConfig = true;         // false: no server.dat (defaults)
    bool openMap = true;             // map/0.esm: a flat open 16 x 16 map
    std::string dir;                 // reuse a directory (restart); empty: new one
    long fileSizeLimit = -1;         // RLIMIT_FSIZE for the server (a full disk), bytes
    long dataLimit = -1;             // RLIMIT_DATA for the server (memory pressure), bytes
    std::vector<std::string> args;   // command-line arguments after the program name
    std::string cwd;                 // directory the server starts in; empty: dir()
    std::vector<std::string> runner;  // a program and its arguments that run the server (strace)
    bool asAnotherUser = false;      // when root: run as user and group 65534, the directory theirs
};

// One server process. The destructor kills it (if still running) and removes
// its directory unless `keepDir` is set.
class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    bool keepDir = false;

    // Starts the binary and (unless told not to) waits for the first prompt.
    void start(bool waitForPrompt = true);
    // Standard output so far (waits up to `ms` for more to come).
    std::string output(int ms = 0);
    // Waits until standard output contains `text` after position `from`.
    bool waitFor(const std::string& text, int ms = 3000, std::size_t from = 0);
    // Writes `line` and a newline to the console, waits for the next prompt
    // and returns what was printed in between.
    std::string console(const std::string& line, int ms = 3000);
    // Waits up to `ms`, reading nothing, until the server's writer to the
    // pipe of standard output is held up by the full pipe.
    bool waitForFullOutputPipe(int ms = 30000);
    // Writes raw bytes to standard input.
    void input(const std::string& bytes);
    void closeInput();
    // Sends a signal and waits for the exit. On the Windows build SIGTERM and
    // SIGHUP become SIGINT (the console's Ctrl+C). Returns the exit status as from
    // waitpid, or -1 on time-out (then the process is killed).
    int stop(int sig, int ms = 5000);
    // Waits for exit without signalling.
    int wait(int ms);
    bool running();
    std::string stderrText();

private:
    ServerOptions options_;
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string outText_;
    bool pendingCr_ = false;        // the Windows build's output ended in CR
    bool bareLfReported_ = false;
    void pump(int ms);
};

// Datagram builder: header words, then fields added in any order, written in
// the order of their bits from the highest.
struct Packet {
    std::uint32_t tag = 0, stamp = 0, uid = 0xFFFFFFFF, type = 0;
    std::uint32_t extraFlags = 0;  // bits set without a field
    std::vector<std::pair<std::uint32_t, Bytes>> fields;

    Packet& field(std::uint32_t bit, Bytes value);
    Packet& version(std::uint32_t v);
    Packet& uidField(std::uint32_t v);
    Packet& name(const std::string& s);
    Packet& password(const std::string& s);
    Packet& hash(const Bytes& h);
    Packet& fashion(const std::array<std::uint16_t, 10>& f);
    Packet& map(std::uint32_t v);
    Packet& position(float x, float y);
    Packet& seq(std::uint32_t v);
    Packet& text(const std::string& s);
    Packet& item(std::uint32_t v);
    Packet& cid(std::uint32_t v);
    Bytes bytes() const;
};

// A received datagram, split into header and fields by the server's layout.
struct Reply {
    Bytes raw;
    std::uint32_t tag = 0, stamp = 0, uid = 0, type = 0, flags = 0;
    std::uint32_t u32At(std::size_t off) const;
    float f32At(std::size_t off) const;
    // Offset of a field's bytes within raw, or -1 when absent.
    int offsetOf(std::uint32_t bit) const;
};
std::optional<Reply> parseReply(const Bytes& raw);

class Client {
public:
    explicit Client(std::uint16_t serverPort);
    // A client bound to another loopback address, such as "127.0.0.2".
    Client(std::uint16_t serverPort, const std::string& localIp);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Bytes& datagram);
    void send(const Packet& p) { send(p.bytes()); }
    std::optional<Reply> recv(int ms = 1000);
    // The next datagram of `type`, skipping others (tick packets).
    std::optional<Reply> recvType(std::uint32_t type, int ms = 1000);
    // Nothing of `type` arrives within `ms`.
    bool silent(std::uint32_t type, int ms);
    std::uint16_t localPort() const;

    // Convenience: register and log in, leaving uid and token set.
    std::uint32_t registerUser(const std::string& name, const std::string& pass, std::uint32_t stamp = 1);
    std::optional<Reply> login(const std::string& name, const std::string& pass, std::uint32_t version = 1);
    std::uint32_t uid = 0xFFFFFFFF;
    Bytes token;
    // A request of `type` from the logged-in user (uid and token set).
    Packet request(std::uint32_t type) const;

private:
    int fd_ = -1;
    std::uint16_t serverPort_;
};

constexpr std::uint32_t F_VERSION = 0x80000000u, F_UID = 0x40000000u, F_NAME = 0x20000000u,
                        F_PASSWORD = 0x10000000u, F_HASH = 0x08000000u, F_FASHION = 0x04000000u,
                        F_MAP = 0x02000000u, F_POSITION = 0x01000000u, F_SEQ = 0x00800000u,
                        F_TEXT = 0x00400000u, F_LISTPERSONA = 0x00200000u, F_ITEM = 0x00100000u,
                        F_LISTCHAT = 0x00080000u, F_CID = 0x00040000u, F_LISTITEM = 0x00020000u;
int fieldSize(std::uint32_t bit);

}  // namespace e2e

namespace e2e {

// The 20 bytes of a Fashion field holding the ten values as the wire packs
// them: value 0 in the high half of word 0, value 1 in its low byte, then
// values 2k and 2k + 1 in the high and low halves of word k.
Bytes fashionField(const std::array<std::uint16_t, 10>& values);

}  // namespace e2e
