// The cases' side of the cluster bed (tests/cluster/bed.sh): its hosts, the
// bed's commands (partitions, links, the database), servers started inside
// a host's network namespace and players whose sockets live in another.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace bed {

struct Host {
    std::string name;   // db, s1, s2, s3, b1, b2
    std::string netns;  // its network namespace
    std::string addr;   // its address on the bridge
};

// The bed this process runs in (TARNWICK_BED), or why there is none.
bool present(std::string* why);
// Whether the bed's PostgreSQL runs on db, or why not.
bool databasePresent(std::string* why);
const Host& host(const std::string& name);

// Runs `bed.sh ARGS` (quoted words); returns its standard output and sets
// `status` (a failure throws when `status` is null).
std::string command(const std::vector<std::string>& args, int* status = nullptr);

// Runs SQL on the bed's PostgreSQL (psql -At on the database tarnwick).
std::string sql(const std::string& statement);
// A fresh database for one case and the libpq URI that reaches it over TCP
// from the servers' hosts.
std::string freshDatabase(const std::string& name);

// Holds the calling thread inside `host`'s network namespace while it lives:
// sockets made meanwhile stay there, children forked meanwhile start there.
class InHost {
public:
    explicit InHost(const Host& host);
    ~InHost();
    InHost(const InHost&) = delete;
    InHost& operator=(const InHost&) = delete;

private:
    int home_ = -1;
};

// A server started inside `host` (a directory of its own, the options given).
std::unique_ptr<e2e::Server> startServer(const Host& host, const std::vector<std::string>& args,
                                         const std::string& dir = "");

// One player: a UDP socket inside its host's namespace, talking to a server
// at `serverAddr`:`port`.
class Player {
public:
    Player(const Host& from, const std::string& serverAddr, std::uint16_t port);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void send(const e2e::Packet& p);
    // The next datagram from the server within `ms`.
    std::optional<e2e::Reply> recv(int ms);
    // The first datagram within `ms` that `match` accepts (others are read
    // and dropped).
    std::optional<e2e::Reply> await(const std::function<bool(const e2e::Reply&)>& match, int ms);

    // Sends a registration (stamp given) without waiting.
    void sendRegistration(const std::string& name, const std::string& pass, std::uint32_t stamp);
    // Its reply code (252 to 255), or 0 when none came within `ms`.
    std::uint32_t registrationReply(int ms);
    // Logs in: the reply (247 sets uid and token), or none within `ms`.
    std::optional<e2e::Reply> login(const std::string& name, const std::string& pass, int ms = 3000);
    // Moves on map 0 and waits until a persona list shows the player there.
    bool moveTo(float x, float y, int ms = 3000);
    // A user info request about itself; the milliseconds until its reply, or
    // -1 when none came within `ms`.
    int infoRoundTrip(int ms);
    // Waits until no tick packet has come for `quietMs`, within `ms`.
    bool ticksStop(int quietMs, int ms);

    std::uint32_t uid = 0xFFFFFFFF;
    e2e::Bytes token;

private:
    int fd_ = -1;
    std::uint32_t server_ = 0;  // network byte order
    std::uint16_t port_ = 0;
    std::uint32_t stamp_ = 100;
};

}  // namespace bed
