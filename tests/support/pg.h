// A real PostgreSQL for a test: scripts/pg-instance.sh starts one from
// Debian's packages in a temporary directory (as an unprivileged user when
// the tests run as root), with its socket in that directory; the destructor
// stops it and removes the directory.
#pragma once
#include <string>
#include <vector>

namespace pgtest {

// True when Debian's PostgreSQL server is installed (initdb, pg_ctl).
bool available();

class Instance {
public:
    // Starts the instance (throws std::runtime_error with the script's
    // reason when it cannot). `listenAddr` and `port`: a TCP listener too.
    explicit Instance(const std::string& listenAddr = "", int port = 0);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // The libpq URI over the Unix socket (database tarnwick, no password).
    const std::string& uri() const { return uri_; }
    // The URI over TCP when a listener was asked for, else empty.
    const std::string& tcpUri() const { return tcpUri_; }
    const std::string& dir() const { return dir_; }

    // Runs `sql` through psql on the database; returns its unaligned,
    // tuples-only output (rows on lines, columns separated by '|'), or
    // throws on an error.
    std::string sql(const std::string& sql) const;
    // Drops and recreates the database tarnwick (a fresh, empty database).
    void reset() const;
    // Stops the server keeping its data / starts it again.
    void down() const;
    void up() const;
    // The instance's processes (postmaster first), for SIGSTOP and SIGCONT.
    std::vector<int> pids() const;
    // Sends `sig` to every process of the instance.
    void signal(int sig) const;

private:
    std::string base_;  // the temporary directory holding dir_
    std::string dir_;
    std::string uri_, tcpUri_;
};

// Runs `command` through the shell; returns its standard output, with the
// exit status in `status`.
std::string run(const std::string& command, int* status = nullptr);

}  // namespace pgtest

// Skips the running test when PostgreSQL is not installed.
#define PG_SKIP_UNLESS_AVAILABLE()                                                                   \
    do {                                                                                              \
        if (!::pgtest::available())                                                                   \
            GTEST_SKIP() << "PostgreSQL is not installed (scripts/setup.sh --test installs it)";      \
    } while (0)
