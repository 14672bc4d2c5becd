// The PostgreSQL store against a real PostgreSQL (tests/support/pg.h): the
// schema, registrations decided by the database, deferred replies, leases
// and the fence, a database that stops and comes back, and tarnwick-db's
// import and export.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support/e2e.h"
#include "support/pg.h"
#include "store/store_testing.h"
#include "support/tools.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Server> serverOn(const pgtest::Instance& pg, bool wait = true)
{
    ServerOptions o;
    o.args = {"--store", pg.uri()};
    auto s = std::make_unique<Server>(o);
    s->start(wait);
    return s;
}

// The first reply of a registration or login (types 247 to 255), within `ms`,
// after sending `p` (nothing when its type is 0).
std::uint32_t answer(Client& c, const Packet& p, int ms = 4000)
{
    if (p.type)
        c.send(p);
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        auto r = c.recv(int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()) + 1);
        if (r && r->type >= 247) {
            if (r->type == 247) {
                c.uid = r->uid;
                int h = r->offsetOf(F_HASH);
                c.token.assign(r->raw.begin() + h, r->raw.begin() + h + 8);
            }
            return r->type;
        }
    }
    return 0;
}
Packet registration(const std::string& name, std::uint32_t stamp = 1)
{
    Packet p;
    p.type = 1;
    p.stamp = stamp;
    p.name(name).password("secret").fashion({});
    return p;
}
Packet login(const std::string& name, const std::string& pass = "secret")
{
    Packet p;
    p.type = 2;
    p.version(1).name(name).password(pass);
    return p;
}

bool eventually(const std::function<bool()>& f, int ms = 5000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

class PgStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (pgtest::available())
            pg = new pgtest::Instance();
    }
    static void TearDownTestSuite()
    {
        delete pg;
        pg = nullptr;
    }
    void SetUp() override
    {
        PG_SKIP_UNLESS_AVAILABLE();
        pg->reset();
    }
    static pgtest::Instance* pg;
};
pgtest::Instance* PgStore::pg = nullptr;

}  // namespace

TEST(PgStoreOptions, RefusesAPasswordInTheUriAndAnythingButAUri)
{
    const struct {
        const char* uri;
        const char* reason;
    } cases[] = {
        {"postgresql://alice:secret@localhost/accounts", "password"},
        {"postgresql:///accounts?password=secret", "password"},
        {"server.db", "not a postgresql:// URI"},
    };
    for (const auto& c : cases) {
        ServerOptions o;
        o.args = {"--store", c.uri};
        Server s(o);
        s.start(false);
        EXPECT_EQ(s.wait(5000), 2 << 8) << c.uri;
        EXPECT_NE(s.stderrText().find(c.reason), std::string::npos) << s.stderrText();
    }
}

TEST_F(PgStore, CreatesTheSchemaAndRefusesANewerOne)
{
    {
        auto s = serverOn(*pg);
        EXPECT_NE(s->stderrText().find("created the accounts schema (version 1)"), std::string::npos);
        EXPECT_EQ(pg->sql("SELECT version FROM tarnwick_schema"), "1");
    }
    // A database made with the index on the lease's server loses it at the
    // next start: no index names a column a login writes.
    const std::string indexes = "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
                                "'tarnwick_accounts'";
    EXPECT_EQ(pg->sql(indexes), "tarnwick_accounts_edited,tarnwick_accounts_name_key,tarnwick_accounts_pkey");
    pg->sql("CREATE INDEX tarnwick_accounts_lease ON tarnwick_accounts (lease_server)");
    serverOn(*pg);
    EXPECT_EQ(pg->sql(indexes), "tarnwick_accounts_edited,tarnwick_accounts_name_key,tarnwick_accounts_pkey");
    EXPECT_EQ(pg->sql("SELECT reloptions FROM pg_class WHERE relname = 'tarnwick_accounts'"), "{fillfactor=80}");
    pg->sql("ALTER TABLE tarnwick_accounts SET (fillfactor = 90)");  // the operator's own stays
    serverOn(*pg);
    EXPECT_EQ(pg->sql("SELECT reloptions FROM pg_class WHERE relname = 'tarnwick_accounts'"), "{fillfactor=90}");
    pg->sql("UPDATE tarnwick_schema SET version = 2");
    auto s = serverOn(*pg, false);
    EXPECT_EQ(s->wait(10000), 1 << 8);
    EXPECT_NE(s->stderrText().find("schema is version 2, newer than this program knows (1)"), std::string::npos)
        << s->stderrText();
    auto tool = tools::run("tarnwick-db", {"schema", pg->uri()});
    EXPECT_EQ(tool.status, 1);
    EXPECT_NE(tool.err.find("newer than this program knows"), std::string::npos) << tool.err;
}

// The database decides names and uids for every server: a name taken on one
// is taken on the other, uids never collide, an account made on one logs in
// on the other, and two registrations of one name at once give one account.
TEST_F(PgStore, RegistrationsAreDecidedByTheDatabase)
{
    auto a = serverOn(*pg), b = serverOn(*pg);
    Client ca(a->port()), cb(b->port());
    EXPECT_EQ(answer(ca, registration("alice")), 252u);
    EXPECT_EQ(answer(cb, registration("alice", 7)), 254u);
    EXPECT_EQ(answer(cb, registration("bob")), 252u);
    EXPECT_EQ(answer(ca, registration("alice")), 252u);  // a repeated request: the same answer
    EXPECT_EQ(pg->sql("SELECT uid, encode(name, 'escape') FROM tarnwick_accounts ORDER BY uid"), "0|alice\n1|bob");
    EXPECT_EQ(answer(ca, login("bob")), 247u);
    EXPECT_EQ(ca.uid, 1u);
    EXPECT_EQ(answer(cb, login("nobody")), 250u);

    for (int round = 0; round < 5; ++round) {
        const std::string name = "race" + std::to_string(round);
        ca.send(registration(name, 10 + round));  // stamps differ: not one request repeated
        cb.send(registration(name, 20 + round));
        std::uint32_t ra = answer(ca, Packet{}, 4000), rb = answer(cb, Packet{}, 4000);
        EXPECT_TRUE((ra == 252u && rb == 254u) || (ra == 254u && rb == 252u)) << name << ": " << ra << " " << rb << "\nA: " << a->stderrText() << "\nB: " << b->stderrText();
    }
    // Each race gives one account; a uid the loser drew stays unused (a gap
    // that exports as an empty record).
    EXPECT_EQ(pg->sql("SELECT count(*), count(DISTINCT name) FROM tarnwick_accounts"), "7|7");
}

// A login takes the lease: a login on B while online on A ends A's session
// and B's login waits for it; a write of a server that no longer holds the
// generation is refused and reported.
TEST_F(PgStore, LeaseMovesBetweenServersAndFencesTheOldHolder)
{
    auto a = serverOn(*pg), b = serverOn(*pg);
    Client ca(a->port()), cb(b->port());
    ASSERT_EQ(answer(ca, registration("alice")), 252u);
    ASSERT_EQ(answer(ca, login("alice")), 247u);
    EXPECT_EQ(pg->sql("SELECT lease_server IS NOT NULL, lease_gen FROM tarnwick_accounts"), "t|1");
    ASSERT_EQ(answer(cb, login("alice"), 5000), 247u);
    EXPECT_EQ(pg->sql("SELECT lease_gen FROM tarnwick_accounts"), "2");

    // Someone else takes the account: B's next change is fenced.
    pg->sql("UPDATE tarnwick_accounts SET lease_gen = lease_gen + 1");
    cb.send(cb.request(8).map(0).position(5.0f, 6.0f).seq(1));
    EXPECT_TRUE(eventually([&] { return b->stderrText().find("refused the change of uid 0 (fenced)") != std::string::npos; }))
        << b->stderrText();
}

// The database stops: the game goes on without waiting; it comes back and
// the change made meanwhile reaches it.
TEST_F(PgStore, DatabaseStoppedAndBack)
{
    auto a = serverOn(*pg);
    Client c(a->port());
    ASSERT_EQ(answer(c, registration("alice")), 252u);
    ASSERT_EQ(answer(c, login("alice")), 247u);
    pg->signal(SIGSTOP);
    c.send(c.request(8).map(0).position(9.0f, 9.0f).seq(2));
    auto start = Clock::now();
    c.send(c.request(9).map(0).text("hello"));
    EXPECT_TRUE(c.recvType(240, 5000));
    // Well before the 2 s after which a waiting batch is reported: a loop
    // that waited for the database would answer then at the soonest.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    Client other(a->port());
    EXPECT_EQ(answer(other, registration("bob"), 1000), 0u);  // no answer while it does not answer
    EXPECT_TRUE(eventually([&] { return a->stderrText().find("The database is not answering") != std::string::npos; }));
    c.send(c.request(9).map(0).text("meanwhile"));
    EXPECT_TRUE(c.recvType(240, 5000));
    pg->signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return a->stderrText().find("the database answers again") != std::string::npos; }));
    EXPECT_TRUE(eventually(
        [&] { return pg->sql("SELECT encode(substring(record FROM 66 FOR 8), 'hex') FROM tarnwick_accounts WHERE uid = 0") ==
                     "0000104100001041"; },
        8000));

    pg->down();
    c.send(c.request(9).map(0).text("still here"));
    EXPECT_TRUE(c.recvType(240, 5000));
    pg->up();
    EXPECT_TRUE(eventually([&] { return a->stderrText().find("connected to the database again") != std::string::npos; }, 8000))
        << a->stderrText();
    Client late(a->port());
    EXPECT_TRUE(eventually([&] { return answer(late, registration("carol"), 1000) == 252u; }, 10000));
}

TEST_F(PgStore, ImportAndExportRoundTripByteForByte)
{
    // Three records, one with the name of an earlier one, one with a byte
    // that is not ASCII, the last with a marker that is not 0x18.
    Bytes db;
    for (int i = 0; i < 3; ++i) {
        Bytes r(81, std::uint8_t(i * 7 + 1));
        r[0] = i == 2 ? 0x00 : 0x18;
        const char* names[] = {"alice", "alice", "b\xe9la"};
        std::fill(r.begin() + 2, r.begin() + 18, 0);
        std::memcpy(&r[2], names[i], std::strlen(names[i]));
        db.insert(db.end(), r.begin(), r.end());
    }
    const std::string dir = makeTempDir();
    writeFile(dir + "/server.db", db);
    auto imp = tools::run("tarnwick-db", {"import", dir + "/server.db", pg->uri()});
    ASSERT_EQ(imp.status, 0) << imp.err;
    EXPECT_NE(imp.err.find("3 accounts imported"), std::string::npos);
    EXPECT_EQ(tools::run("tarnwick-db", {"import", dir + "/server.db", pg->uri()}).status, 1);  // not empty
    auto exp = tools::run("tarnwick-db", {"backup", pg->uri(), dir + "/out.db"});
    ASSERT_EQ(exp.status, 0) << exp.err;
    EXPECT_EQ(readFile(dir + "/out.db"), db);
    // A server on the imported accounts gives the next uid.
    auto s = serverOn(*pg);
    Client c(s->port());
    EXPECT_EQ(answer(c, registration("carol")), 252u);
    EXPECT_EQ(pg->sql("SELECT max(uid) FROM tarnwick_accounts"), "3");
    removeTree(dir);
}

// A rename carries the database's unique name key: a free name moves the
// key (and the other servers find the account under it); a name another
// account holds there is refused, reported, and undone on the renaming
// server, never applied twice.
TEST_F(PgStore, RenamesCarryTheUniqueNameKey)
{
    auto a = serverOn(*pg), b = serverOn(*pg);
    Client ca(a->port()), cb(b->port());
    ASSERT_EQ(answer(ca, registration("alice")), 252u);
    ASSERT_EQ(answer(cb, registration("bob")), 252u);
    auto names = [&] {
        return pg->sql("SELECT uid, encode(name, 'escape'), encode(rtrim(substring(record FROM 3 FOR 16), '\\x00'::bytea), "
                       "'escape') FROM tarnwick_accounts ORDER BY uid");
    };
    const struct {
        const char* line;
        const char* database;  // uid|name key|name in the record, per account
        const char* report;    // on standard error, or nothing
    } cases[] = {
        {"setName alice carol", "0|carol|carol\n1|bob|bob", nullptr},
        {"setName carol bob", "0|carol|carol\n1|bob|bob", "refused the rename of uid 0 to 'bob'"},
        {"setName carol alice", "0|alice|alice\n1|bob|bob", nullptr},
    };
    for (const auto& c : cases) {
        a->console(c.line);
        EXPECT_TRUE(eventually([&] { return names() == c.database; })) << c.line << ": " << names();
        if (c.report) {
            EXPECT_TRUE(eventually([&] { return a->stderrText().find(c.report) != std::string::npos; }))
                << a->stderrText();
        }
    }
    // The refused rename was undone on A: the account answers to its name,
    // and "bob" is still bob's, on both servers.
    const std::string list = a->console("list all");
    EXPECT_NE(list.find("  0: alice:"), std::string::npos) << list;
    EXPECT_EQ(list.find("carol"), std::string::npos) << list;
    EXPECT_EQ(answer(cb, login("alice")), 247u);
    EXPECT_EQ(cb.uid, 0u);
    EXPECT_EQ(answer(ca, login("bob")), 247u);
    EXPECT_EQ(ca.uid, 1u);
}

// A server killed with changes only in its local journal: the next start in
// its directory writes them into the database where the row is still the
// dead server's (its lease, or unchanged since it started), refuses and
// reports one changed elsewhere meanwhile, lets the dead server's leases go
// and starts the journal afresh.
TEST_F(PgStore, KilledServersJournalReachesTheDatabaseAtTheNextStart)
{
    E2E_SKIP_ON_WINDOWS("SIGKILL");
    ServerOptions o;
    o.args = {"--store", pg->uri()};
    auto a = std::make_unique<Server>(o);
    a->keepDir = true;
    a->start();
    const std::string dir = a->dir();
    Client c(a->port());
    ASSERT_EQ(answer(c, registration("alice")), 252u);
    ASSERT_EQ(answer(c, registration("bob")), 252u);
    ASSERT_EQ(answer(c, registration("carol")), 252u);
    ASSERT_EQ(answer(c, login("alice")), 247u);
    auto journalSize = [&] { return fileExists(dir + "/server.journal") ? readFile(dir + "/server.journal").size() : 0; };
    ASSERT_TRUE(eventually([&] { return pg->sql("SELECT count(*) FROM tarnwick_accounts WHERE lease_server IS NOT NULL") == "1"; }));
    const std::size_t before = journalSize();

    pg->down();  // nothing more reaches the database
    c.send(c.request(8).map(0).position(7.0f, 7.0f).seq(3));
    a->console("setExp bob 5");
    a->console("setExp carol 6");
    // The journal has all three (it writes within 200 ms).
    ASSERT_TRUE(eventually([&] { return journalSize() >= before + 3 * 85; })) << a->stderrText();
    kill(a->pid(), SIGKILL);
    a->wait(5000);
    pg->up();
    pg->sql("UPDATE tarnwick_accounts SET writer = 'server-elsewhere' WHERE uid = 2");  // carol changed elsewhere
    a.reset();

    ServerOptions again = o;
    again.dir = dir;
    Server b(again);
    b.start();
    EXPECT_EQ(pg->sql("SELECT uid, encode(substring(record FROM 66 FOR 8), 'hex'), lease_server IS NULL FROM "
                      "tarnwick_accounts WHERE uid = 0"),
              "0|0000e0400000e040|t");
    auto exp = [&](int uid) {
        return pg->sql("SELECT get_byte(record, 75) FROM tarnwick_accounts WHERE uid = " + std::to_string(uid));
    };
    EXPECT_EQ(exp(1), "5") << b.stderrText();
    EXPECT_EQ(exp(2), "0") << b.stderrText();
    const std::string err = b.stderrText();
    EXPECT_NE(err.find("The journal's change of uid 2 was not applied to the database: another server "
                       "changed the account since"), std::string::npos) << err;
    EXPECT_NE(err.find("replayed into the database: 2 changes applied, 0 there already, 1 refused"), std::string::npos)
        << err;
    EXPECT_NE(err.find("server.journal.before-database-"), std::string::npos) << err;  // started afresh
}

// Many requests in one batch of the store, each answered on its own: names
// asked twice at once go to one of the two, every login gets its own
// account, and a write refused by the fence leaves the batch's other writes
// in the database.
TEST_F(PgStore, ManyRequestsInOneBatchAreEachAnsweredRightly)
{
    auto s = serverOn(*pg);
    constexpr int N = 24;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2 * N; ++i)
        clients.push_back(std::make_unique<Client>(s->port()));
    // Two clients for each name, all sent before any answer comes.
    for (int i = 0; i < 2 * N; ++i)
        clients[std::size_t(i)]->send(registration("many" + std::to_string(i / 2), std::uint32_t(100 + i)));
    std::vector<int> winners(N, 0);
    for (int i = 0; i < 2 * N; ++i) {
        const std::uint32_t r = answer(*clients[std::size_t(i)], Packet{});
        ASSERT_TRUE(r == 252u || r == 254u) << i << ": " << r << "\n" << s->stderrText();
        winners[std::size_t(i / 2)] += r == 252u;
    }
    for (int n = 0; n < N; ++n)
        EXPECT_EQ(winners[std::size_t(n)], 1) << "many" << n;
    EXPECT_EQ(pg->sql("SELECT count(*), count(DISTINCT name), count(DISTINCT uid) FROM tarnwick_accounts"),
              std::to_string(N) + "|" + std::to_string(N) + "|" + std::to_string(N));

    const std::string registered = pg->sql("SELECT max(changed) FROM tarnwick_accounts");
    // Every account logs in at once: each client its own uid and lease.
    for (int n = 0; n < N; ++n)
        clients[std::size_t(n)]->send(login("many" + std::to_string(n)));
    std::set<std::uint32_t> uids;
    for (int n = 0; n < N; ++n) {
        ASSERT_EQ(answer(*clients[std::size_t(n)], Packet{}), 247u) << n << "\n" << s->stderrText();
        uids.insert(clients[std::size_t(n)]->uid);
        EXPECT_EQ(pg->sql("SELECT encode(name, 'escape') FROM tarnwick_accounts WHERE uid = " +
                          std::to_string(clients[std::size_t(n)]->uid)),
                  "many" + std::to_string(n));
    }
    EXPECT_EQ(uids.size(), std::size_t(N));
    ASSERT_TRUE(eventually([&] {
        return pg->sql("SELECT count(*) FROM tarnwick_accounts WHERE lease_server IS NOT NULL AND lease_gen = 1") ==
               std::to_string(N);
    })) << pg->sql("SELECT uid, lease_server, lease_gen FROM tarnwick_accounts ORDER BY uid");
    // The logins' own changes are in before the fence below.
    ASSERT_TRUE(eventually([&] {
        return pg->sql("SELECT count(*) FROM tarnwick_accounts WHERE changed > " + registered) == std::to_string(N);
    }));
    EXPECT_EQ(s->stderrText().find("(fenced)"), std::string::npos) << s->stderrText();

    // Another server takes one account; then every player moves at once.
    const std::uint32_t lost = clients[0]->uid;
    pg->sql("UPDATE tarnwick_accounts SET lease_gen = lease_gen + 1 WHERE uid = " + std::to_string(lost));
    const std::string before = pg->sql("SELECT uid, md5(record) FROM tarnwick_accounts ORDER BY uid");
    for (int n = 0; n < N; ++n)
        clients[std::size_t(n)]->send(clients[std::size_t(n)]->request(8).map(0).position(5.0f + float(n), 6.0f).seq(1));
    ASSERT_TRUE(eventually([&] {
        return s->stderrText().find("refused the change of uid " + std::to_string(lost) + " (fenced)") !=
               std::string::npos;
    })) << s->stderrText();
    // Every other record reaches the database; the fenced one stays as it was.
    const std::string records = "SELECT uid, md5(record) FROM tarnwick_accounts ORDER BY uid";
    auto written = [&](const std::string& after) {
        int changed = 0;
        std::istringstream b(before), a(after);
        for (std::string lb, la; std::getline(b, lb) && std::getline(a, la);) {
            if (std::stoul(lb) == lost) {
                if (lb != la)
                    return -1;  // the fenced write was applied
            } else
                changed += lb != la;
        }
        return changed;
    };
    std::string after;
    EXPECT_TRUE(eventually([&] { return written(after = pg->sql(records)) == N - 1; })) << before << "\n--\n" << after;
    EXPECT_EQ(pg->sql("SELECT count(*) FROM tarnwick_accounts WHERE uid = " + std::to_string(lost) +
                      " AND lease_gen = 2"), "1");
}

// An edit on B of an account online and writing on A reaches the database
// as its fields alone (A's play state stays), A takes it into the player,
// and A's later writes keep it; C, which holds nothing, takes the fields
// into its copy without writing it; a ban on B logs the player out on A.
TEST_F(PgStore, EditsOnAnotherServerSurviveTheHoldersWrites)
{
    auto a = serverOn(*pg), b = serverOn(*pg), c3 = serverOn(*pg);
    Client ca(a->port());
    ASSERT_EQ(answer(ca, registration("alice")), 252u);
    ASSERT_EQ(answer(ca, login("alice")), 247u);
    ASSERT_TRUE(eventually([&] { return b->console("list alice").find("Exp: 0") != std::string::npos; }));
    auto position = [&] {
        return pg->sql("SELECT encode(substring(record FROM 66 FOR 8), 'hex') FROM tarnwick_accounts WHERE uid = 0");
    };
    auto hexOf = [](float x, float y) {
        std::uint8_t p[8];
        std::memcpy(p, &x, 4);
        std::memcpy(p + 4, &y, 4);
        std::string s;
        for (std::uint8_t v : p)
            s += "0123456789abcdef"[v >> 4], s += "0123456789abcdef"[v & 15];
        return s;
    };
    const struct {
        const char* line;     // on B's console, or with admin through B's admin socket
        bool admin;
        const char* column;   // what the database then holds
        const char* value;
        const char* onA;      // A's console line and what it shows, if any
        const char* shown;
    } cases[] = {
        {"setExp alice 77", false, "get_byte(record, 75)", "77", "list alice", "Exp: 77"},
        {"setName alice alicia", false, "encode(name, 'escape')", "alicia", "list alicia", "Exp: 77"},
        {"setPass alicia newpass", true, "get_byte(record, 75)", "77", nullptr, nullptr},
    };
    std::uint16_t seq = 1;
    for (const auto& c : cases) {
        const std::string check = std::string("SELECT ") + c.column + " FROM tarnwick_accounts WHERE uid = 0";
        if (c.admin) {
            auto r = tools::run("tarnwick-client", {"admin", c.line}, b->dir());
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            b->console(c.line);
        }
        EXPECT_TRUE(eventually([&] { return pg->sql(check) == c.value; })) << c.line << ": " << pg->sql(check);
        if (c.onA) {
            for (Server* s : {a.get(), c3.get()}) {
                EXPECT_TRUE(eventually([&] { return s->console(c.onA).find(c.shown) != std::string::npos; }))
                    << c.line << ": " << s->console(c.onA) << s->stderrText();
            }
        }
        // A writes the account again (a move): its play state goes in, the edit stays.
        const float x = 4.0f + seq;
        ca.send(ca.request(8).map(0).position(x, x).seq(seq++));
        EXPECT_TRUE(eventually([&] { return position() == hexOf(x, x); })) << c.line << ": " << position();
        EXPECT_EQ(pg->sql(check), c.value) << c.line << "\nA: " << a->stderrText();
    }
    // An edit whose notice A never heard (made here in the database): A's
    // writes keep its field all the same, and A takes it in at its next
    // renewal's look at the accounts it holds.
    pg->sql("UPDATE tarnwick_accounts SET record = overlay(record PLACING '\\x2a'::bytea FROM 76 FOR 1), "
            "edit_fields = edit_fields | 32, edit_seq = edit_seq + 1");
    ca.send(ca.request(8).map(0).position(3.0f, 3.0f).seq(seq++));
    EXPECT_TRUE(eventually([&] { return position() == hexOf(3.0f, 3.0f); })) << position();
    EXPECT_EQ(pg->sql("SELECT get_byte(record, 75) FROM tarnwick_accounts"), "42");
    EXPECT_TRUE(eventually([&] { return a->console("list alicia").find("Exp: 42") != std::string::npos; }, 8000))
        << a->console("list alicia");
    const auto freeze = tools::run("tarnwick-client", {"admin", "freeze alicia"}, b->dir());  // through B's admin socket
    EXPECT_EQ(freeze.status, 0) << freeze.err;
    EXPECT_TRUE(eventually([&] { return pg->sql("SELECT get_byte(record, 1) & 4 FROM tarnwick_accounts") == "4"; }));
    EXPECT_EQ(a->stderrText().find("fenced"), std::string::npos) << a->stderrText();
    EXPECT_EQ(b->stderrText().find("fenced"), std::string::npos) << b->stderrText();
    EXPECT_EQ(c3->stderrText().find("fenced"), std::string::npos) << c3->stderrText();

    // A ban on B ends the session on A; the password B set holds there.
    b->console("ban alicia");
    EXPECT_TRUE(eventually([&] { return a->console("list online").find("alicia") == std::string::npos; }))
        << a->console("list online");
    EXPECT_TRUE(eventually([&] { return pg->sql("SELECT get_byte(record, 1) & 2, edit_fields FROM tarnwick_accounts") == "2|0"; }))
        << pg->sql("SELECT get_byte(record, 1), edit_fields, edit_seq FROM tarnwick_accounts");
    EXPECT_EQ(answer(ca, login("alicia", "secret")), 249u);
    EXPECT_EQ(answer(ca, login("alicia", "newpass")), 248u);
    b->console("unban alicia");
    EXPECT_TRUE(eventually([&] { return answer(ca, login("alicia", "newpass"), 1000) == 247u; }, 8000));
    EXPECT_EQ(pg->sql("SELECT get_byte(record, 75), encode(name, 'escape') FROM tarnwick_accounts"), "42|alicia");
}

// A player's last move is still waiting for the database (stopped for the
// moment) when the session ends; the account then logs in again here, or on
// another server. The move reaches the database ahead of the new lease and
// is what the new session starts from: nothing is lost, nothing fenced.
TEST_F(PgStore, ALastChangeWaitingHereReachesTheDatabaseBeforeTheNextLogin)
{
    const struct {
        const char* name;
        bool elsewhere;  // the next login on a second server
    } cases[] = {{"alice", false}, {"bob", true}};
    auto a = serverOn(*pg), b = serverOn(*pg);
    for (const auto& c : cases) {
        Client first(a->port()), next(c.elsewhere ? b->port() : a->port());
        ASSERT_EQ(answer(first, registration(c.name)), 252u) << c.name;
        ASSERT_EQ(answer(first, login(c.name)), 247u) << c.name;
        const std::string uid = std::to_string(first.uid);
        pg->signal(SIGSTOP);
        first.send(first.request(8).map(0).position(9.0f, 9.0f).seq(2));
        first.send(first.request(9).map(0).text("moved"));
        ASSERT_TRUE(first.recvType(240, 1000)) << c.name;  // the move is in
        a->console(std::string("kick ") + c.name);
        next.send(login(c.name));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the login waits behind the stopped database
        pg->signal(SIGCONT);
        EXPECT_EQ(answer(next, Packet{}, 8000), 247u) << c.name << a->stderrText() << b->stderrText();
        EXPECT_TRUE(eventually([&] {
            return pg->sql("SELECT encode(substring(record FROM 66 FOR 8), 'hex') FROM tarnwick_accounts WHERE uid = " + uid) ==
                   "0000104100001041";
        })) << c.name;
        // The new session's first write keeps the move: its record came from
        // the database after the move.
        next.send(next.request(9).map(0).text("here"));
        EXPECT_TRUE(next.recvType(240, 1000)) << c.name;
        EXPECT_EQ(pg->sql("SELECT encode(substring(record FROM 66 FOR 8), 'hex') FROM tarnwick_accounts WHERE uid = " + uid),
                  "0000104100001041") << c.name;
    }
    EXPECT_EQ(a->stderrText().find("fenced"), std::string::npos) << a->stderrText();
    EXPECT_EQ(b->stderrText().find("fenced"), std::string::npos) << b->stderrText();
}

// Two servers edit different bits of one account's flags while the
// database is held: a ban on one and a freeze on the other both stay, and
// their undoing each clears its own bit alone.
TEST_F(PgStore, EditsOfDifferentFlagBitsOnTwoServersBothStay)
{
    auto a = serverOn(*pg), b = serverOn(*pg), c3 = serverOn(*pg);
    Client ca(a->port());
    ASSERT_EQ(answer(ca, registration("carol")), 252u);
    for (Server* s : {b.get(), c3.get()})
        ASSERT_TRUE(eventually([&] { return s->console("list carol").find("Exp: 0") != std::string::npos; }));
    const auto flags = [&] { return pg->sql("SELECT get_byte(record, 1) & 6 FROM tarnwick_accounts WHERE uid = 0"); };
    const struct {
        const char* onB;
        const char* onC;
        const char* after;  // banned 2, frozen 4
    } cases[] = {{"ban carol", "freeze carol", "6"}, {"unban carol", "freeze carol", "4"}, {"ban carol", "unfreeze carol", "2"},
                 {"unban carol", "unfreeze carol", "0"}};
    for (const auto& c : cases) {
        pg->signal(SIGSTOP);
        b->console(c.onB);
        c3->console(c.onC);
        pg->signal(SIGCONT);
        EXPECT_TRUE(eventually([&] { return flags() == c.after; })) << c.onB << " / " << c.onC << ": " << flags();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing undoes it a moment later
        EXPECT_EQ(flags(), c.after) << c.onB << " / " << c.onC;
    }
    EXPECT_EQ(a->stderrText().find("refused"), std::string::npos) << a->stderrText();
}

// A login's own change (online, the address, state 0) is in the database
// with its lease, before the reply and with no second write; a wrong
// password or a ban takes nothing but the lease, which is let go again.
TEST_F(PgStore, ALoginsOwnChangeIsWrittenWithItsLease)
{
    E2E_SKIP_ON_WINDOWS("SIGKILL");
    const struct {
        const char* name;
        const char* password;
        bool banned;
        std::uint32_t reply;
    } cases[] = {{"alice", "secret", false, 247u}, {"bob", "wrong", false, 249u}, {"carol", "secret", true, 248u}};
    auto a = serverOn(*pg);
    for (const auto& c : cases) {
        Client cl(a->port());
        ASSERT_EQ(answer(cl, registration(c.name)), 252u) << c.name;
        if (c.banned)
            a->console(std::string("ban ") + c.name);
        const std::string row = "FROM tarnwick_accounts WHERE name = '" + std::string(c.name) + "'::bytea";
        // flags' online bit, the address, state, and the rest but lastTime
        const std::string fields = "SELECT get_byte(record, 1) & 1, encode(substring(record FROM 27 FOR 4), 'hex'), "
                                   "encode(substring(record FROM 74 FOR 2), 'hex'), "
                                   "md5(substring(record FROM 1 FOR 34) || substring(record FROM 39)) ";
        ASSERT_TRUE(eventually([&] { return pg->sql("SELECT get_byte(record, 1) & 2 " + row) == (c.banned ? "2" : "0"); }));
        const std::string before = pg->sql(fields + row), changedBefore = pg->sql("SELECT changed " + row);
        ASSERT_EQ(answer(cl, login(c.name, c.password)), c.reply) << c.name;
        const std::string after = pg->sql(fields + row), changedAfter = pg->sql("SELECT changed " + row);
        if (c.reply == 247u) {
            EXPECT_EQ(after.substr(0, after.rfind('|')), "1|7f000001|0000") << c.name;
            EXPECT_NE(changedAfter, changedBefore) << c.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the changes' batching
            EXPECT_EQ(pg->sql("SELECT changed " + row), changedAfter) << c.name << ": written a second time";
            EXPECT_EQ(pg->sql("SELECT lease_server IS NOT NULL " + row), "t") << c.name;
        } else {
            EXPECT_EQ(after, before) << c.name;
            EXPECT_EQ(changedAfter, changedBefore) << c.name;
            EXPECT_TRUE(eventually([&] { return pg->sql("SELECT lease_server IS NULL " + row) == "t"; })) << c.name;
        }
    }
    // Killed at once after a login: the database has the login all the same.
    Client cl(a->port());
    ASSERT_EQ(answer(cl, registration("dave")), 252u);
    ASSERT_EQ(answer(cl, login("dave")), 247u);
    kill(a->pid(), SIGKILL);
    a->wait(5000);
    EXPECT_EQ(pg->sql("SELECT get_byte(record, 1) & 1, encode(substring(record FROM 27 FOR 4), 'hex') FROM "
                      "tarnwick_accounts WHERE name = 'dave'::bytea"),
              "1|7f000001");
}

// Renames contested within one batch, through the store's own statements
// for a batch of changes and a batch of edits of accounts held elsewhere:
// the lowest uid that wants a name gets it whatever the order of the batch,
// a name another row holds is refused (even one that row gives up in the
// same batch), an uncontested rename moves the key, and a change that keeps
// its name is no rename.
TEST_F(PgStore, RenamesContestedInOneBatchGoToTheLowestUid)
{
    const std::string changes = pg_changesStatement(), edits = pg_editsStatement();
    ASSERT_FALSE(changes.empty());
    ASSERT_EQ(tools::run("tarnwick-db", {"schema", pg->uri()}).status, 0);
    auto record = [](const std::string& name) {
        std::string r(81, '\0');
        r[0] = char(0x18);
        r.replace(2, name.size(), name);
        return r;
    };
    auto hex = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string h = "\\x";
        for (unsigned char b : bytes)
            h += {digits[b >> 4], digits[b & 15]};
        return h;
    };
    // uid and the name it asks for, in the batch's order (not the uids').
    const std::vector<std::pair<int, std::string>> batch = {
        {3, "zed"}, {1, "zed"}, {2, "bob"}, {4, "yan"}, {0, "alice"}, {5, "zed"}};
    const char* const before[] = {"alice", "bob", "carol", "dave", "erin", "fred"};
    const std::string after = "0|alice\n1|zed\n2|carol\n3|dave\n4|yan\n5|fred";
    const std::string taken = "1|f\n2|t\n3|t\n4|f\n5|t";  // uid|refused, for the renames
    const struct {
        const char* what;
        const std::string* statement;
        const char* types;
        bool edit;
    } cases[] = {
        {"changes", &changes, "int8[], bytea, int8[], int8[], int8[], text, int8[]", false},
        {"edits", &edits, "int8[], bytea, int8[], int8[], int8[], text", true},
    };
    for (const auto& c : cases) {
        pg->sql("TRUNCATE tarnwick_accounts");
        for (int uid = 0; uid < 6; ++uid)
            pg->sql("INSERT INTO tarnwick_accounts (uid, name, record) VALUES (" + std::to_string(uid) + ", '" +
                    before[uid] + "'::bytea, '" + hex(record(before[uid])) + "'::bytea)");
        std::string uids, blob, lengths, zeros;
        for (const auto& [uid, name] : batch) {
            const char* sep = uids.empty() ? "" : ",";
            uids += sep + std::to_string(uid);
            blob += record(name);
            lengths += sep + std::to_string(name.size());
            zeros += sep + std::string(c.edit ? "2" : "0");  // edits: the name field alone
        }
        const std::string args = c.edit ? "'{" + uids + "}', '" + hex(blob) + "', '{" + zeros + "}', '{" + zeros +
                                              "}', '{" + lengths + "}', 'test'"
                                        : "'{" + uids + "}', '" + hex(blob) + "', '{" + zeros + "}', '{" + zeros +
                                              "}', '{" + lengths + "}', 'test', '{" + zeros + "}'";
        const std::string out = pg->sql("PREPARE s(" + std::string(c.types) + ") AS " + *c.statement +
                                        "; EXECUTE s(" + args + ")");
        EXPECT_EQ(pg->sql("SELECT uid, encode(name, 'escape') FROM tarnwick_accounts ORDER BY uid"), after) << c.what;
        EXPECT_EQ(pg->sql("SELECT count(*) FROM tarnwick_accounts WHERE rtrim(substring(record FROM 3 FOR 16), "
                          "'\\x00'::bytea) <> name"),
                  "0")
            << c.what << ": a record's name differs from its key";
        // The statement's own word on each rename.
        std::vector<std::string> said;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> col;
            std::istringstream cols(line);
            for (std::string v; std::getline(cols, v, '|');)
                col.push_back(v);
            ASSERT_GE(col.size(), 3u) << line;
            const bool renamed = c.edit || col[1] == "t";
            if (renamed && col[0] != "0")
                said.push_back(col[0] + "|" + (c.edit ? col[1] : col[2]));
        }
        std::sort(said.begin(), said.end());
        std::string got;
        for (const std::string& s : said)
            got += (got.empty() ? "" : "\n") + s;
        EXPECT_EQ(got, taken) << c.what << "\n" << out;
    }
}

// A read answered late on one lane never takes an account's generation
// back: a registration's read of a name another account holds ("bob", not
// known here yet) is held in the database behind a login of its round
// (dave's row is locked), bob logs in meanwhile on another lane, and only
// then is the registration answered with the generation from before that
// login. Bob's next move must be written under his lease, not fenced.
// The lanes come from the uids and the requests' order: 128 and 129 share a
// lane with the second request of a fresh server, 64 and the fourth
// request are on others.
TEST_F(PgStore, AReadAnsweredLateKeepsTheNewerGeneration)
{
    {
        auto first = serverOn(*pg);
        pg->sql("SELECT setval('tarnwick_uid', 128, false)");
        Client c(first->port());
        ASSERT_EQ(answer(c, registration("erin")), 252u);
        ASSERT_EQ(answer(c, registration("dave")), 252u);
        ASSERT_EQ(pg->sql("SELECT uid FROM tarnwick_accounts WHERE name = 'dave'::bytea"), "129");
    }
    auto a = serverOn(*pg);
    ASSERT_TRUE(eventually([&] { return pg->sql("SELECT count(*) FROM tarnwick_servers WHERE until > now()") == "2"; }));  // the first one's, and this one's
    // Bob, written in the database alone: this server has not heard of him.
    pg->sql("INSERT INTO tarnwick_accounts (uid, name, record) SELECT 64, 'bob'::bytea, substring(record, 1, 2) || "
            "'bob'::bytea || '\\x00000000000000000000000000'::bytea || substring(record, 19) FROM tarnwick_accounts "
            "WHERE uid = 128");
    auto hold = [&](const char* who, int uid) {
        pgtest::run("(PGAPPNAME=" + std::string(who) + " psql -X -q '" + pg->uri() + "' -c 'BEGIN; SELECT 1 FROM "
                    "tarnwick_accounts WHERE uid = " + std::to_string(uid) + " FOR UPDATE; SELECT pg_sleep(30); "
                    "COMMIT' >/dev/null 2>&1 &)");
        return eventually([&] {
            return pg->sql(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = '") + who +
                           "' AND wait_event = 'PgSleep'") == "1";
        });
    };
    auto release = [&](const char* who) {
        pg->sql(std::string("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '") + who +
                "'");
    };
    auto serverWaits = [&] {
        return pg->sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tarnwick-server' AND "
                       "wait_event_type = 'Lock'") == "1";
    };
    struct cleanup {
        std::function<void()> f;
        ~cleanup()
        {
            try {
                f();
            } catch (const std::exception&) {
            }
        }
    } released{[&] {
        release("hold_erin");
        release("hold_dave");
    }};
    ASSERT_TRUE(hold("hold_erin", 128));
    ASSERT_TRUE(hold("hold_dave", 129));
    Client ce(a->port()), cr(a->port()), cd(a->port()), cb(a->port());
    ce.send(login("erin"));  // its round waits for erin's row
    ASSERT_TRUE(eventually(serverWaits));
    cr.send(registration("bob", 7));  // the next round: bob's row read, then dave's lease waits
    cd.send(login("dave"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both queued behind the held round
    release("hold_erin");
    EXPECT_EQ(answer(ce, Packet{}), 247u);
    ASSERT_TRUE(eventually(serverWaits)) << a->stderrText();
    EXPECT_EQ(answer(cb, login("bob")), 247u) << a->stderrText();
    EXPECT_FALSE(cr.recv(0)) << "the registration was answered before bob's login";
    release("hold_dave");
    EXPECT_EQ(answer(cr, Packet{}), 254u);
    EXPECT_EQ(answer(cd, Packet{}), 247u);
    cb.send(cb.request(8).map(0).position(7.0f, 7.0f).seq(2));
    EXPECT_TRUE(eventually([&] {
        return pg->sql("SELECT encode(substring(record FROM 66 FOR 8), 'hex') FROM tarnwick_accounts WHERE uid = 64") ==
               "0000e0400000e040";
    })) << a->stderrText();
    EXPECT_EQ(a->stderrText().find("fenced"), std::string::npos) << a->stderrText();
}
