/*
 * Lets test cases drive a set of hosts, each a network namespace, from a single process. The host
 * list is read from the bed's directory, and a shell script carries out the database and network
 * commands. Servers and players are created while the calling thread is switched into a host's
 * namespace, and they stay there after it returns. A player's requests all leave through send; its
 * waits go through await, which filters by content, on top of recv, which filters by sender. Login
 * has to succeed first, because it stores the uid and token that moves and info requests carry.
 */
#include "cluster/bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace bed {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Fractions are cut off, so
// 0.9 ms left counts as 0.
int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

std::string bedDir()
{
    const char* d = std::getenv("TARNWICK_BED");
    return d ? d : "";
}

// Read once, on the first call, and kept for the life of the process, so references handed out by
// host() stay valid. A missing file gives an empty list, which present() reports.
const std::vector<Host>& hosts()
{
    static const std::vector<Host> all = [] {
        std::vector<Host> h;
        std::ifstream in(bedDir() + "/hosts");
        Host one;
        while (in >> one.name >> one.netns >> one.addr)
            h.push_back(one);
        return h;
    }();
    return all;
}

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

bool present(std::string* why)
{
    if (bedDir().empty()) {
        *why = "runs inside the cluster bed (ctest -R cluster_, or tests/cluster/bed.sh run ...)";
        return false;
    }
    if (hosts().empty()) {
        *why = "the bed in " + bedDir() + " lists no hosts";
        return false;
    }
    return true;
}

bool databasePresent(std::string* why)
{
    std::ifstream noDb(bedDir() + "/no-db");
    std::string reason;
    // Only a file with a first line counts, and that line is the reason; if it is absent or empty,
    // the database is taken to be there.
    if (noDb && std::getline(noDb, reason)) {
        *why = reason;
        return false;
    }
    return true;
}

const Host& host(const std::string& name)
{
    for (const Host& h : hosts())
        if (h.name == name)
            return h;
    throw std::runtime_error("the bed has no host " + name);
}

std::string command(const std::vector<std::string>& args, int* status)
{
    std::string line = quoted(std::string(TARNWICK_SOURCE_DIR) + "/tests/cluster/bed.sh");
    for (const std::string& a : args)
        line += " " + quoted(a);
    FILE* p = popen(line.c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run " + line);
    std::string out;
    char buf[4096];
    // Output is drained to its end before pclose waits, otherwise a child blocked on a full pipe
    // would never exit.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal has no exit code and is given -1, so it too counts as a failure.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (status)
        *status = code;
    else if (code != 0)
        throw std::runtime_error(line + " failed (" + std::to_string(code) + "): " + out);
    return out;
}

std::string sql(const std::string& statement) { return command({"psql", statement}); }

// The name goes into the SQL unquoted, so it must be a plain lower-case identifier: PostgreSQL
// would fold CaseA to casea while the URI kept CaseA.
std::string freshDatabase(const std::string& name)
{
    sql("DROP DATABASE IF EXISTS " + name);
    sql("CREATE DATABASE " + name);
    return "postgresql://tarnwick@" + host("db").addr + ":5432/" + name;
}

InHost::InHost(const Host& h)
{
    // Namespaces belong to threads, hence thread-self; the destructor has to run on the same
    // thread to bring it back.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + h.netns).c_str(), O_RDONLY | O_CLOEXEC);
    // The way home must be open before the switch, or the thread could not return.
    bool ok = home_ >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0)
        close(there);
    if (!ok)
        throw std::runtime_error("cannot enter the namespace of " + h.name);
}

InHost::~InHost()
{
    if (setns(home_, CLONE_NEWNET) != 0)
        std::abort();  // every later socket would land in the wrong host
    close(home_);
}

std::unique_ptr<e2e::Server> startServer(const Host& h, const std::vector<std::string>& args, const std::string& dir)
{
    // Has to outlive start(), so that what the server launches begins in the host's namespace.
    InHost in(h);
    e2e::ServerOptions o;
    o.args = args;
    o.dir = dir;
    auto s = std::make_unique<e2e::Server>(o);
    s->start();
    return s;
}

Player::Player(const Host& from, const std::string& serverAddr, std::uint16_t port) : port_(port)
{
    // A socket keeps the namespace it was created in, so the thread may leave at the end of the
    // constructor.
    InHost in(from);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket failed");
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    in_addr a{};
    inet_pton(AF_INET, serverAddr.c_str(), &a);
    server_ = a.s_addr;
}

Player::~Player()
{
    if (fd_ >= 0)
        close(fd_);
}

void Player::send(const e2e::Packet& p)
{
    e2e::Bytes b = p.bytes();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = server_;
    a.sin_port = htons(port_);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<e2e::Reply> Player::recv(int ms)
{
    // One deadline covers all the datagrams skipped below, so strangers' packets or unparsable
    // ones cannot prolong the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0)
            return std::nullopt;
        e2e::Bytes buf(2048);
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (n < 0)
            return std::nullopt;
        if (src.sin_addr.s_addr != server_ || ntohs(src.sin_port) != port_)
            continue;
        buf.resize(std::size_t(n));
        if (auto r = e2e::parseReply(buf))
            return r;
    }
}

std::optional<e2e::Reply> Player::await(const std::function<bool(const e2e::Reply&)>& match, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Once time is up this still polls with 0 ms, so datagrams already queued are examined
        // before giving up.
        auto r = recv(msLeft(deadline));
        if (!r || match(*r))
            return r;
    }
}

void Player::sendRegistration(const std::string& name, const std::string& pass, std::uint32_t stamp)
{
    e2e::Packet p;
    p.type = 1;
    p.stamp = stamp;
    p.name(name).password(pass).fashion({});
    send(p);
}

std::uint32_t Player::registrationReply(int ms)
{
    // The stamp is not compared: collect the reply to one registration before sending the next.
    auto r = await([](const e2e::Reply& r) { return r.type >= 252; }, ms);
    return r ? r->type : 0;
}

std::optional<e2e::Reply> Player::login(const std::string& name, const std::string& pass, int ms)
{
    e2e::Packet p;
    p.type = 2;
    p.stamp = ++stamp_;
    p.version(1).name(name).password(pass);
    send(p);
    std::uint32_t stamp = p.stamp;
    // Matching the stamp skips a late answer to an earlier attempt. The first login on a new
    // player carries 101.
    auto r = await([stamp](const e2e::Reply& r) { return r.type >= 247 && r.type <= 251 && r.stamp == stamp; }, ms);
    if (r && r->type == 247) {
        uid = r->uid;
        int h = r->offsetOf(e2e::F_HASH);
        token.assign(r->raw.begin() + h, r->raw.begin() + h + 8);
    }
    return r;
}

bool Player::moveTo(float x, float y, int ms)
{
    e2e::Packet p;
    p.type = 8;
    p.uid = uid;
    p.stamp = ++stamp_;
    p.hash(token).map(0).position(x, y).seq(stamp_ & 0xFFFF);
    send(p);
    // The persona list: the map, then 8 entries of uid, x, y, state and seq, exp.
    auto shown = [&](const e2e::Reply& r) {
        if (r.type != 234 || r.raw.size() < 184)
            return false;
        for (std::size_t k = 0; k < 8; ++k) {
            // Entries are 20 bytes long: the eighth starts at 24 + 7 * 20 = 164 and ends at 184,
            // the minimum size tested above.
            std::size_t at = 24 + k * 20;
            if (r.u32At(at) == uid)
                return r.f32At(at + 4) == x && r.f32At(at + 8) == y;
        }
        return false;
    };
    // A move may be lost on the way: send it again once a second.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (msLeft(deadline) > 0) {
        if (await(shown, std::min(1000, msLeft(deadline))))
            return true;
        // The same packet goes out again, stamp and seq included.
        send(p);
    }
    return false;
}

int Player::infoRoundTrip(int ms)
{
    e2e::Packet p;
    p.type = 11;
    p.uid = uid;
    p.stamp = ++stamp_;
    p.hash(token).uidField(uid);
    auto start = Clock::now();
    send(p);
    std::uint32_t stamp = p.stamp;
    if (!await([stamp](const e2e::Reply& r) { return r.type == 246 && r.stamp == stamp; }, ms))
        return -1;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool Player::ticksStop(int quietMs, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // A quiet window starts only if it fits in the time left, and each tick starts a new one. With
    // quietMs 1000 and ms 1500, the last window must begin within the first 500 ms.
    while (msLeft(deadline) >= quietMs)
        if (!await([](const e2e::Reply& r) { return r.type == 234; }, quietMs))
            return true;
    return false;
}

}  // namespace bed
