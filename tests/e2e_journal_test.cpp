// The journal with the real binary: changes of every kind survive a SIGKILL
// a second later, random kills under a steady load lose nothing acknowledged
// more than a second before, a journal of another server.db is refused and
// a journal that cannot be written is reported and the server serves on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::Bytes;
using e2e::Client;
using e2e::Server;
using e2e::ServerOptions;
using Clock = std::chrono::steady_clock;

constexpr auto PROMISE = std::chrono::seconds(1);  // changes older than this survive a crash

// Kills the server; a sanitizer build's report on its standard error fails
// the test.
void killHard(Server& s)
{
    kill(s.pid(), SIGKILL);
    s.wait(5000);
    EXPECT_EQ(s.stderrText().find("Sanitizer"), std::string::npos) << s.stderrText();
}

// Waits until the journal in `dir` holds a record of `name` (its name field
// that name and zeros) for which `fits` holds, at most PROMISE and a margin
// for a loaded machine: the changes are then safe from a crash.
bool journalHolds(const std::string& dir, const std::string& name,
                  const std::function<bool(const std::uint8_t* record)>& fits = {})
{
    std::string field(16, '\0');
    field.replace(0, name.size(), name);
    const auto deadline = Clock::now() + PROMISE + std::chrono::seconds(2);
    for (;;) {
        const Bytes j = e2e::fileExists(dir + "/server.journal") ? e2e::readFile(dir + "/server.journal") : Bytes();
        const std::string text(j.begin(), j.end());
        for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1))
            if (at >= 2 && j[at - 2] == 0x18 && at - 2 + 81 <= j.size() && (!fits || fits(&j[at - 2])))
                return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The login reply's position.
std::pair<float, float> loginPosition(Client& c, const std::string& name, const std::string& pass)
{
    auto r = c.login(name, pass);
    if (!r || r->type != 247)
        return {-1.0f, -1.0f};
    int at = r->offsetOf(e2e::F_POSITION);
    return {r->f32At(std::size_t(at)), r->f32At(std::size_t(at) + 4)};
}

// A move, then a user info request whose answer tells that the move was
// handled (one thread serves both, in order).
bool moveAndConfirm(Client& c, float x, float y, std::uint32_t seq)
{
    c.send(c.request(8).map(0).position(x, y).seq(seq));
    c.send(c.request(11).uidField(c.uid));
    return c.recvType(246, 2000).has_value();
}

std::set<std::string> listedNames(Server& s)
{
    std::set<std::string> names;
    std::istringstream in(s.console("list all", 10000));
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        auto last = line.rfind(':');
        if (line.rfind("  Total", 0) == 0 || colon == std::string::npos || last <= colon + 1)
            continue;
        names.insert(line.substr(colon + 2, last - colon - 2));
    }
    return names;
}

TEST(JournalTest, EveryKindOfChangeSurvivesASigkillASecondLater)
{
    ServerOptions o;
    o.mapTotal = 2;
    o.dir = e2e::makeTempDir();
    std::string before, after;
    {
        Server s(o);
        s.start();
        Client c(s.port());
        for (const char* n : {"alice", "bob", "carol", "dave", "erin", "frank"})
            ASSERT_EQ(c.registerUser(n, std::string("pw") + n, 5), 252u);
        Client bob(s.port());
        ASSERT_EQ(bob.login("bob", "pwbob")->type, 247u);
        ASSERT_TRUE(moveAndConfirm(bob, 5.5f, 6.25f, 321));
        EXPECT_EQ(s.console("ban alice"), "");
        s.console("freeze carol");
        s.console("freeze dave");
        s.console("unfreeze dave");
        s.console("ban erin");
        s.console("unban erin");
        s.console("setSeq carol 70000");
        s.console("setState carol 3");
        s.console("setExp carol -42");
        s.console("setPass dave newpass");
        s.console("setName frank francis");
        s.console("setMap erin 1");
        before = s.console("list all");
        for (const char* n : {"alice", "bob", "carol", "dave", "erin", "francis"})
            before += s.console(std::string("list ") + n);
        before.replace(before.find("On?: 1"), 6, "On?: 0");  // a restart ends bob's session
        // The last change: erin on map 1 (the map at byte 61 of a record).
        ASSERT_TRUE(journalHolds(o.dir, "erin", [](const std::uint8_t* r) { return r[61] == 1; }));
        killHard(s);
    }
    EXPECT_FALSE(e2e::fileExists(o.dir + "/server.db")) << "nothing was saved: all of it is in the journal";
    {
        Server s(o);
        s.start();
        EXPECT_EQ(s.output().find("Error"), std::string::npos) << s.output();
        after = s.console("list all");
        for (const char* n : {"alice", "bob", "carol", "dave", "erin", "francis"})
            after += s.console(std::string("list ") + n);
        EXPECT_EQ(after, before);
        for (int i = 0; i < 300 && s.stderrText().find("replayed on top of server.db") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // standard error has a writer of its own
        EXPECT_NE(s.stderrText().find("replayed on top of server.db"), std::string::npos) << s.stderrText();
        Client c(s.port());
        EXPECT_EQ(c.login("alice", "pwalice")->type, 248u) << "banned";
        EXPECT_EQ(c.login("erin", "pwerin")->type, 247u) << "unbanned";
        EXPECT_EQ(c.login("dave", "pwdave")->type, 249u) << "the old password";
        EXPECT_EQ(c.login("dave", "newpass")->type, 247u);
        EXPECT_EQ(c.login("frank", "pwfrank")->type, 250u) << "renamed";
        EXPECT_EQ(c.login("francis", "pwfrank")->type, 247u);
        Client bob(s.port());
        EXPECT_EQ(loginPosition(bob, "bob", "pwbob"), std::make_pair(5.5f, 6.25f));
        // A stop saves: server.db then holds it all and the journal is a
        // header alone.
        EXPECT_NE(s.stop(SIGTERM), -1);
    }
    Bytes db = e2e::readFile(o.dir + "/server.db");
    ASSERT_EQ(db.size(), 6u * 81u);
    const std::uint8_t* carol = &db[2 * 81];
    EXPECT_EQ(carol[1], 4) << "frozen";
    EXPECT_EQ(carol[73] | carol[74] << 8, 3) << "state";
    EXPECT_EQ(std::int32_t(carol[75] | carol[76] << 8 | carol[77] << 16 | std::uint32_t(carol[78]) << 24), -42);
    EXPECT_EQ(carol[79] | carol[80] << 8, 70000 & 0xFFFF) << "seq";
    const std::uint8_t* bobRec = &db[81];
    EXPECT_EQ(bobRec[79] | bobRec[80] << 8, 321) << "the move's seq";
    EXPECT_EQ(db[4 * 81 + 61], 1) << "erin's map";
    EXPECT_EQ(e2e::readFile(o.dir + "/server.journal").size(), 32u);
    e2e::removeTree(o.dir);
}

// Registrations and moves pour in; SIGKILL comes at a random moment. After
// each restart every registration and every move acknowledged more than a
// second before the kill is there (a later one may be too).
TEST(JournalTest, RandomKillsUnderLoadLoseNothingOlderThanASecond)
{
    E2E_SKIP_ON_WINDOWS("wine holds a killed process's UDP port for seconds, too long for five quick restarts");
    constexpr int ROUNDS = 5;
    constexpr int MOVERS = 8;
    ServerOptions o;
    o.dir = e2e::makeTempDir();
    o.args = {"--register-limit", "off"};  // registers as fast as the server answers
    std::mt19937 rng(20261222u);
    struct move {
        float x, y;
        Clock::time_point acked;
    };
    std::vector<std::vector<move>> moves(MOVERS);
    std::vector<std::pair<std::string, Clock::time_point>> registered;
    Clock::time_point killedAt{};
    std::uint32_t seq = 0;
    for (int round = 0; round <= ROUNDS; ++round) {
        Server s(o);
        s.start();
        Client reg(s.port());
        std::vector<std::unique_ptr<Client>> movers;
        for (int m = 0; m < MOVERS; ++m) {
            movers.push_back(std::make_unique<Client>(s.port()));
            const std::string name = "mover" + std::to_string(m);
            if (round == 0) {
                ASSERT_EQ(movers[m]->registerUser(name, "secret"), 252u);
            }
            auto at = loginPosition(*movers[m], name, "secret");
            ASSERT_GE(at.first, 0.0f) << "round " << round;
            if (round == 0)
                continue;
            // The last move acknowledged before the promise's bound, or a
            // later one, is where the mover stands.
            const std::vector<move>& done = moves[m];
            int mustReach = -1, found = -1;
            for (int i = 0; i < int(done.size()); ++i) {
                if (done[i].acked + PROMISE < killedAt)
                    mustReach = i;
                if (done[i].x == at.first && done[i].y == at.second)
                    found = i;
            }
            EXPECT_GE(found, mustReach) << "mover " << m << " in round " << round << " stands at " << at.first
                                        << "," << at.second;
        }
        if (round > 0) {
            const std::set<std::string> names = listedNames(s);
            int checked = 0;
            for (const auto& [name, acked] : registered)
                if (acked + PROMISE < killedAt) {
                    EXPECT_TRUE(names.count(name)) << name << " lost in round " << round;
                    ++checked;
                }
            EXPECT_GT(checked, 0) << "round " << round << " checked no registration";
            registered.clear();
            for (auto& m : moves)
                m.clear();
        }
        if (round == ROUNDS)
            break;
        const auto loadFor = std::chrono::milliseconds(1500 + rng() % 1500);
        const auto end = Clock::now() + loadFor;
        int k = 0;
        while (Clock::now() < end) {
            const std::string name = "r" + std::to_string(round) + "_" + std::to_string(k);
            ASSERT_EQ(reg.registerUser(name, "secret", std::uint32_t(k + 1)), 252u);
            registered.emplace_back(name, Clock::now());
            for (int m = 0; m < MOVERS; ++m) {
                const float x = 1.0f + float(k % 1400) / 100.0f;
                const float y = 1.0f + float(round) + float(m) / 10.0f + float(k / 1400) / 100.0f;
                ASSERT_TRUE(moveAndConfirm(*movers[m], x, y, ++seq));
                moves[m].push_back({x, y, Clock::now()});
            }
            ++k;
        }
        killedAt = Clock::now();
        killHard(s);
    }
    e2e::removeTree(o.dir);
}

// A journal that does not continue server.db (an old backup put back) is
// moved aside, not applied, and a fresh one started.
TEST(JournalTest, StaleJournalBesideARestoredServerDbIsRefused)
{
    ServerOptions o;
    o.dir = e2e::makeTempDir();
    const std::string db = o.dir + "/server.db";
    Bytes backup;
    for (const char* name : {"alice", "bob", "carol"}) {
        Server s(o);
        s.start();
        Client c(s.port());
        ASSERT_EQ(c.registerUser(name, "secret"), 252u);
        if (std::string(name) == "alice") {
            ASSERT_NE(s.stop(SIGTERM), -1);
            backup = e2e::readFile(db);  // alice alone
        } else if (std::string(name) == "bob") {
            ASSERT_NE(s.stop(SIGTERM), -1);  // alice and bob
        } else {
            ASSERT_TRUE(journalHolds(o.dir, "carol"));
            killHard(s);  // carol only in the journal
        }
    }
    e2e::writeFile(db, backup);
    {
        Server s(o);
        s.start();
        EXPECT_EQ(s.console("list all"), "  0: alice:0100007F\n  Total users: 1\n");
        // Standard error is written by a thread of its own: the line may
        // come a moment after the prompt.
        const std::string aside = "not applied, moved aside to server.journal.stale";
        for (int i = 0; i < 300 && s.stderrText().find(aside) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string err = s.stderrText();
        EXPECT_NE(err.find("Journal:Error - server.journal continues a server.db of 162 bytes"), std::string::npos)
            << err;
        EXPECT_NE(err.find(aside), std::string::npos) << err;
        EXPECT_TRUE(e2e::fileExists(o.dir + "/server.journal.stale"));
        Client c(s.port());
        ASSERT_EQ(c.registerUser("dave", "secret"), 252u);
        ASSERT_TRUE(journalHolds(o.dir, "dave"));
        killHard(s);
    }
    Server s(o);
    s.start();
    EXPECT_EQ(s.console("list all"), "  0: alice:0100007F\n  1: dave:0100007F\n  Total users: 2\n");
    s.keepDir = false;
}

// The journal cannot be written (its temporary name is taken by a
// directory): one line, the server serves and saves on; once the way is
// clear, the journal works again.
TEST(JournalTest, UnwritableJournalIsReportedOnceAndTheServerServesOn)
{
    ServerOptions o;
    o.dir = e2e::makeTempDir();
    std::filesystem::create_directories(o.dir + "/server.journal.tmp/x");
    {
    Server s(o);
    s.start();
    Client c(s.port());
    // Flushes that fail again and again print one line a minute at most,
    // which Journal.UnwritableJournalIsReportedOnceAMinute checks on the
    // test clock; here, the line comes and the server serves on.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(c.registerUser("user" + std::to_string(i), "secret", std::uint32_t(i + 1)), 252u);
    const std::string line = "Journal:Error - Could not create server.journal: ";
    for (int i = 0; i < 300 && s.stderrText().find(line) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string err = s.stderrText();
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "once a minute at most:\n" << err;
    EXPECT_EQ(s.console("save"), "");
    EXPECT_EQ(e2e::readFile(o.dir + "/server.db").size(), 3u * 81u);

    e2e::removeTree(o.dir + "/server.journal.tmp");
    ASSERT_EQ(c.registerUser("user3", "secret", 9), 252u);
    ASSERT_TRUE(journalHolds(o.dir, "user3"));
    killHard(s);
    }
    Server s(o);
    s.keepDir = false;
    s.start();
    EXPECT_EQ(s.console("list all"), "  0: user0:0100007F\n  1: user1:0100007F\n  2: user2:0100007F\n"
                                     "  3: user3:0100007F\n  Total users: 4\n");
}

}  // namespace
