// The store's syncs, seen from outside: the real server under strace, its
// calls on the store's files in the order the kernel saw them. A save syncs
// server.db.tmp before it renames it over server.db (and the directory
// after); every journal append is synced, the rewritten journal before its
// rename too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;

// One call of the trace: its name and the file it acts on (the path strace
// gives for a descriptor, or the rename's source and target).
struct call {
    std::string name, file, target;
};

// The calls of `path` (strace -f -y) on files, in their order.
std::vector<call> traced(const std::string& path)
{
    static const std::regex fdCall(R"(^\d+\s+(fsync|fdatasync|pwrite64|write|close)\(\d+<([^>]*)>)");
    static const std::regex renameCall(R"re(^\d+\s+(rename|renameat|renameat2)\(.*?"([^"]+)".*?"([^"]+)")re");
    std::vector<call> out;
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, fdCall))
            out.push_back({m[1], m[2], ""});
        else if (std::regex_search(line, m, renameCall))
            out.push_back({"rename", m[2], m[3]});
    }
    return out;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isSync(const call& c) { return c.name == "fsync" || c.name == "fdatasync"; }

// How many syncs of a file ending in `tail` the trace holds.
int syncsOf(const std::vector<call>& calls, const std::string& tail)
{
    int n = 0;
    for (const call& c : calls)
        n += isSync(c) && endsWith(c.file, tail);
    return n;
}

// The renames of `temp` over `target`, and (in `unsynced`) how many of them
// had no sync of `temp` before them since the last one.
int renames(const std::vector<call>& calls, const std::string& temp, const std::string& target, int* unsynced = nullptr)
{
    int n = 0;
    bool synced = false;
    for (const call& c : calls) {
        if (isSync(c) && endsWith(c.file, "/" + temp))
            synced = true;
        if (c.name == "rename" && endsWith(c.file, temp) && endsWith(c.target, target)) {
            if (!synced && unsynced)
                ++*unsynced;
            synced = false;
            ++n;
        }
    }
    return n;
}

// Every write to a file ending in `tail` has a sync of that file after it.
void everyWriteSynced(const std::vector<call>& calls, const std::string& tail)
{
    bool unsynced = false;
    for (const call& c : calls) {
        if (!endsWith(c.file, tail))
            continue;
        if (c.name == "pwrite64" || c.name == "write")
            unsynced = true;
        else if (isSync(c))
            unsynced = false;
    }
    EXPECT_FALSE(unsynced) << "a write to " << tail << " was never synced";
}

// The server process strace started (its only child).
pid_t tracee(pid_t strace)
{
    std::ifstream in("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

template <typename F>
bool waitUntil(F done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(SyncTest, SavesAndJournalAppendsAreSyncedBeforeTheyCount)
{
    E2E_SKIP_ON_WINDOWS("strace traces Linux processes");
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed (scripts/setup.sh --test installs it)";
    const std::string traceDir = e2e::makeTempDir();
    const std::string trace = traceDir + "/trace.txt";
    ServerOptions o;
    o.runner = {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                "trace=fsync,fdatasync,pwrite64,write,close,rename,renameat,renameat2", "-e", "signal=none"};
    Server s(o);
    s.start();
    const pid_t server = tracee(s.pid());
    ASSERT_GT(server, 0);

    // A registration is appended to the journal and synced (within 200 ms;
    // the wait is for the event, bounded).
    Client c(s.port());
    ASSERT_EQ(c.registerUser("alice", "secret"), 252u);
    EXPECT_TRUE(waitUntil([&] { return syncsOf(traced(trace), "/server.journal") >= 1; }, 10000))
        << "the journal was never synced after a registration";

    // A save is done once the console's prompt is back (with nothing said):
    // server.db.tmp was synced, then renamed.
    EXPECT_EQ(s.console("save"), "");
    EXPECT_TRUE(waitUntil([&] { return renames(traced(trace), "server.db.tmp", "server.db") >= 1; }, 10000))
        << "no rename of server.db.tmp after the save";
    ASSERT_EQ(c.registerUser("bob", "secret"), 252u);
    const int before = syncsOf(traced(trace), "/server.journal");
    EXPECT_TRUE(waitUntil([&] { return syncsOf(traced(trace), "/server.journal") > before; }, 10000))
        << "the journal was not synced after the second registration";

    // Killed: what the trace holds is all the kernel was asked.
    kill(server, SIGKILL);
    EXPECT_NE(s.wait(10000), -1);
    const std::vector<call> calls = traced(trace);
    int unsynced = 0;
    EXPECT_EQ(renames(calls, "server.db.tmp", "server.db", &unsynced), 1);
    EXPECT_EQ(unsynced, 0) << "server.db.tmp renamed over server.db before it was synced";
    renames(calls, "server.journal.tmp", "server.journal", &unsynced);
    EXPECT_EQ(unsynced, 0) << "server.journal.tmp renamed over server.journal before it was synced";
    everyWriteSynced(calls, "/server.journal");
    everyWriteSynced(calls, "/server.journal.tmp");
    e2e::removeTree(traceDir);
}
