// The PostgreSQL test instance (see pg.h), driven through scripts/pg-instance.sh.
#include "support/pg.h"

#include <glob.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace pgtest {

namespace {

// Needs TARNWICK_SOURCE_DIR from the build, so the script is found whatever the working directory.
const std::string script = std::string(TARNWICK_SOURCE_DIR) + "/scripts/pg-instance.sh";

// Makes one literal shell word of s. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// Reads to the end of the output before pclose, so the command can't block on a full pipe. A
// failing command doesn't throw here: callers look at status, which is -1 when the shell didn't
// exit normally.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed: " + command);
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool available()
{
    glob_t g;
    bool found = glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

Instance::Instance(const std::string& listenAddr, int port)
{
    char tmpl[] = "/tmp/tarnwick-pg-XXXXXX";
    // mkdtemp writes the name it chose over the X's, hence a writable array and not a literal.
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    chmod(base_.c_str(), 0755);  // the cluster's user must reach its directory
    dir_ = base_ + "/pg";
    std::string cmd = quote(script) + " start " + quote(dir_);
    if (!listenAddr.empty())
        cmd += " " + quote(listenAddr) + " " + std::to_string(port);
    int status = 0;
    std::string out = run(cmd + " 2>&1", &status);
    if (status != 0) {
        // The destructor doesn't run when a constructor throws, so the directory has to go here.
        std::filesystem::remove_all(base_);
        throw std::runtime_error("pg-instance.sh start failed: " + out);
    }
    std::istringstream lines(out);
    std::getline(lines, uri_);
    // With no second line in the script's output, tcpUri_ stays empty.
    std::getline(lines, tcpUri_);
}

Instance::~Instance()
{
    run(quote(script) + " stop " + quote(dir_) + " >/dev/null 2>&1");
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
}

std::string Instance::sql(const std::string& text) const
{
    int status = 0;
    std::string out = run("psql -X -q -At -v ON_ERROR_STOP=1 " + quote(uri_) + " -c " + quote(text) + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("psql: " + out);
    // Drops just the last line end, so a single value compares directly: "1\n" gives "1", while
    // rows stay separated.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void Instance::reset() const
{
    // A database can't be dropped over a connection to itself, so this goes through the postgres
    // database. Both names take 9 characters with the slash, and the URI's query part stays as it
    // was.
    std::string admin = uri_;
    auto at = admin.find("/tarnwick?");
    admin.replace(at, 9, "/postgres");
    int status = 0;
    std::string out = run("psql -X -q -v ON_ERROR_STOP=1 " + quote(admin) +
                              " -c 'DROP DATABASE IF EXISTS tarnwick WITH (FORCE)' -c 'CREATE DATABASE tarnwick' 2>&1",
                          &status);
    if (status != 0)
        throw std::runtime_error("reset: " + out);
}

void Instance::down() const
{
    run(quote(script) + " down " + quote(dir_) + " >/dev/null 2>&1");
}

void Instance::up() const
{
    int status = 0;
    std::string out = run(quote(script) + " up " + quote(dir_) + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("pg-instance.sh up failed: " + out);
}

// Reads numbers until the first word that isn't one; the script's status isn't looked at, so a
// failure may show only as an empty list.
std::vector<int> Instance::pids() const
{
    std::vector<int> out;
    std::istringstream lines(run(quote(script) + " pids " + quote(dir_) + " 2>/dev/null"));
    int pid;
    while (lines >> pid)
        out.push_back(pid);
    return out;
}

void Instance::signal(int sig) const
{
    for (int pid : pids())
        kill(pid, sig);
}

}  // namespace pgtest
