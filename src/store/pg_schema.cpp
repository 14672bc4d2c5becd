// The PostgreSQL store's schema, start-up read and the tools' import, export
// and backup, with libpq's blocking calls (start-up and tools only). Every
// statement here is plain SQL that CockroachDB also accepts: no PL/pgSQL, no
// advisory locks; IF NOT EXISTS and INSERT ... ON CONFLICT for races.
#include "store/pg_schema.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "store/database.h"

namespace {

using resultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
resultPtr exec(pg_conn* c, const char* sql) { return resultPtr(PQexec(c, sql), &PQclear); }

bool ok(pg_conn* c, const resultPtr& r, std::string& problem)
{
    const ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_COPY_OUT || s == PGRES_COPY_IN)
        return true;
    problem = PQerrorMessage(c);
    while (!problem.empty() && (problem.back() == '\n' || problem.back() == ' '))
        problem.pop_back();
    return false;
}

// The whole schema, one transaction; every statement may meet a schema
// another server is creating at the same moment.
const char* const CREATE_SQL =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS tarnwick_schema (id INT PRIMARY KEY, version INT NOT NULL);"
    "CREATE SEQUENCE IF NOT EXISTS tarnwick_uid MINVALUE 0 START WITH 0;"
    "CREATE TABLE IF NOT EXISTS tarnwick_accounts ("
    " uid BIGINT PRIMARY KEY,"
    " name BYTEA UNIQUE,"             // the name up to its first NUL; NULL: none of its own
    " record BYTEA NOT NULL,"         // the 81-byte record as server.db holds it
    " changed BIGINT NOT NULL DEFAULT 0,"   // microseconds since 1970 of its last change
    " lease_server TEXT,"             // the server it is online on, if any
    " lease_until TIMESTAMPTZ,"       // when it was taken, plus a lease (see tarnwick_servers)
    " lease_gen BIGINT NOT NULL DEFAULT 0,"  // raised by every login: fences older writers
    " writer TEXT,"                   // the server that wrote it last
    " edit_fields BIGINT NOT NULL DEFAULT 0,"  // fields edited elsewhere that the holder has not taken in
    " edit_seq BIGINT NOT NULL DEFAULT 0);"    // edits made by servers that did not hold it
    // The rows carrying edits their holder has not taken in (its poll when
    // there is no NOTIFY). No index names a column a login or a change
    // writes, so those updates stay on the row's page (heap-only tuples)
    // and touch no index.
    "CREATE INDEX IF NOT EXISTS tarnwick_accounts_edited ON tarnwick_accounts (uid) WHERE edit_fields <> 0;"
    // Each server's heartbeat: its leases hold while `until` is ahead, so
    // a renewal writes one row however many players are online.
    "CREATE TABLE IF NOT EXISTS tarnwick_servers (server TEXT PRIMARY KEY, until TIMESTAMPTZ NOT NULL);"
    "INSERT INTO tarnwick_schema (id, version) VALUES (1, 1) ON CONFLICT (id) DO NOTHING;"
    "COMMIT;";

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

}  // namespace

pg_conn* pgs_connect(const std::string& uri, std::string& problem)
{
    PGconn* c = PQconnectdb(uri.c_str());
    if (!c) {
        problem = "out of memory";
        return nullptr;
    }
    if (PQstatus(c) != CONNECTION_OK) {
        problem = PQerrorMessage(c);
        while (!problem.empty() && problem.back() == '\n')
            problem.pop_back();
        PQfinish(c);
        return nullptr;
    }
    return c;
}

void pgs_close(pg_conn* c)
{
    if (c)
        PQfinish(c);
}

bool pgs_isCockroach(pg_conn* c)
{
    const char* v = PQparameterStatus(c, "crdb_version");
    return v != nullptr;
}

namespace {

// How the accounts' rows are kept for their updates. The index on the
// lease's server that version 1 first had made every login's update write
// all the table's indexes anew; the edits' index replaces it. On
// PostgreSQL a fifth of each page is left free, so that a row's next
// version fits beside it (CockroachDB keeps no pages of this kind), unless
// the operator chose a fill factor of the table's own. Looked at first and
// changed only when needed: each change takes the table's lock, which
// would hold other servers' writes for a moment at every start.
bool tuneRows(pg_conn* c, std::string& problem)
{
    const bool cockroach = pgs_isCockroach(c);  // which names an index by its table
    resultPtr r = exec(c, "SELECT (SELECT count(*) FROM pg_indexes WHERE tablename = 'tarnwick_accounts' AND "
                          "indexname = 'tarnwick_accounts_lease'), (SELECT count(*) FROM pg_indexes WHERE "
                          "tablename = 'tarnwick_accounts' AND indexname = 'tarnwick_accounts_edited')");
    if (!ok(c, r, problem) || PQntuples(r.get()) != 1)
        return false;
    const bool oldIndex = std::strcmp(PQgetvalue(r.get(), 0, 0), "0") != 0,
               editIndex = std::strcmp(PQgetvalue(r.get(), 0, 1), "0") != 0;
    if (oldIndex && !ok(c, exec(c, cockroach ? "DROP INDEX IF EXISTS tarnwick_accounts@tarnwick_accounts_lease"
                                             : "DROP INDEX IF EXISTS tarnwick_accounts_lease"),
                        problem))
        return false;
    if (!editIndex && !ok(c, exec(c, "CREATE INDEX IF NOT EXISTS tarnwick_accounts_edited ON tarnwick_accounts (uid) "
                                     "WHERE edit_fields <> 0"),
                          problem))
        return false;
    if (cockroach)
        return true;
    resultPtr f = exec(c, "SELECT count(*) FROM pg_class WHERE relname = 'tarnwick_accounts' AND "
                          "array_to_string(reloptions, ',') LIKE '%fillfactor=%'");
    if (!ok(c, f, problem) || PQntuples(f.get()) != 1)
        return false;
    return std::strcmp(PQgetvalue(f.get(), 0, 0), "0") != 0 ||
           ok(c, exec(c, "ALTER TABLE tarnwick_accounts SET (fillfactor = 80)"), problem);
}

}  // namespace

int pgs_schemaVersion(pg_conn* c, std::string& problem)
{
    resultPtr t = exec(c, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'tarnwick_schema'");
    if (!ok(c, t, problem))
        return -1;
    if (std::strcmp(PQgetvalue(t.get(), 0, 0), "0") == 0)
        return 0;
    resultPtr r = exec(c, "SELECT version FROM tarnwick_schema WHERE id = 1");
    if (!ok(c, r, problem))
        return -1;
    return PQntuples(r.get()) ? std::atoi(PQgetvalue(r.get(), 0, 0)) : 0;
}

bool pgs_ensureSchema(pg_conn* c, bool* created, std::string& problem)
{
    if (created)
        *created = false;
    int v = pgs_schemaVersion(c, problem);
    if (v < 0)
        return false;
    if (v > PG_SCHEMA_VERSION) {
        problem = "the database's schema is version " + std::to_string(v) + ", newer than this program knows (" +
                  std::to_string(PG_SCHEMA_VERSION) + "): run a newer version";
        return false;
    }
    if (v == PG_SCHEMA_VERSION) {
        // The servers' heartbeats, each row's last writer and its edits
        // came within version 1: a database made before them gets them.
        return ok(c, exec(c, "CREATE TABLE IF NOT EXISTS tarnwick_servers (server TEXT PRIMARY KEY, until "
                             "TIMESTAMPTZ NOT NULL)"),
                  problem) &&
               ok(c, exec(c, "ALTER TABLE tarnwick_accounts ADD COLUMN IF NOT EXISTS writer TEXT"), problem) &&
               ok(c, exec(c, "ALTER TABLE tarnwick_accounts ADD COLUMN IF NOT EXISTS edit_fields BIGINT NOT NULL "
                             "DEFAULT 0"),
                  problem) &&
               ok(c, exec(c, "ALTER TABLE tarnwick_accounts ADD COLUMN IF NOT EXISTS edit_seq BIGINT NOT NULL "
                             "DEFAULT 0"),
                  problem) &&
               tuneRows(c, problem);
    }
    // Two servers started at once on an empty database: the one that loses
    // the race finds the other's schema the second time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        resultPtr r = exec(c, CREATE_SQL);
        if (ok(c, r, problem)) {
            if (created)
                *created = true;
            return pgs_schemaVersion(c, problem) == PG_SCHEMA_VERSION && tuneRows(c, problem);
        }
        exec(c, "ROLLBACK");
        if (pgs_schemaVersion(c, problem) == PG_SCHEMA_VERSION)
            return true;
    }
    problem = "could not create the schema: " + problem;
    return false;
}

std::string pgs_nameKey(const u8* record)
{
    std::size_t n = 0;
    while (n < 16 && record[2 + n])
        ++n;
    return std::string(reinterpret_cast<const char*>(record + 2), n);
}

std::string pgs_hex(const u8* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool pgs_unhex(const char* text, std::size_t len, u8* out, std::size_t n)
{
    if (len != 2 + 2 * n || text[0] != '\\' || text[1] != 'x')
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hexValue(text[2 + 2 * i]), lo = hexValue(text[3 + 2 * i]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = u8(hi << 4 | lo);
    }
    return true;
}

// COPY's text rows: uid TAB \\x<hex> TAB gen (bytea's backslash doubled).
bool pgs_readAll(pg_conn* c, const std::function<bool(u32, const u8*, u64)>& row, std::string& problem)
{
    resultPtr r = exec(c, "COPY (SELECT uid, record, lease_gen FROM tarnwick_accounts ORDER BY uid) TO STDOUT");
    if (!ok(c, r, problem))
        return false;
    char* line = nullptr;
    int len;
    bool good = true;
    while ((len = PQgetCopyData(c, &line, 0)) > 0) {
        const char* tab1 = static_cast<const char*>(std::memchr(line, '\t', std::size_t(len)));
        const char* tab2 = tab1 ? static_cast<const char*>(std::memchr(tab1 + 1, '\t', std::size_t(line + len - tab1 - 1))) : nullptr;
        u8 rec[USER_RECORD_SIZE];
        // "\\x" in COPY text: skip the first backslash.
        if (good && (!tab2 || tab1[1] != '\\' ||
                     !pgs_unhex(tab1 + 2, std::size_t(tab2 - tab1 - 2), rec, USER_RECORD_SIZE))) {
            problem = "an account row that is not a record";
            good = false;
        }
        if (good && !row(u32(std::strtoul(line, nullptr, 10)), rec, std::strtoull(tab2 + 1, nullptr, 10))) {
            problem = "out of memory";
            good = false;
        }
        PQfreemem(line);
    }
    resultPtr end(PQgetResult(c), &PQclear);
    if (!ok(c, end, problem))
        return false;
    while (PGresult* more = PQgetResult(c))
        PQclear(more);
    return good;
}

long pgs_import(pg_conn* c, const std::string& dbPath, std::string& problem)
{
    sys_file f;
    if (int err = sys_fileOpenRead(dbPath.c_str(), f)) {
        problem = "cannot read " + dbPath + ": " + sys_fileErrorText(err);
        return -1;
    }
    std::vector<u8> data;
    u8 buf[1 << 16];
    for (;;) {
        std::size_t got = 0;
        int err = sys_fileRead(f, buf, sizeof buf, got);
        data.insert(data.end(), buf, buf + got);
        if (err) {
            sys_fileClose(f);
            problem = "cannot read " + dbPath + ": " + sys_fileErrorText(err);
            return -1;
        }
        if (got < sizeof buf)
            break;
    }
    sys_fileClose(f);
    if (data.size() % USER_RECORD_SIZE != 0) {
        problem = dbPath + " ends with a part of a record (" + std::to_string(data.size() % USER_RECORD_SIZE) +
                  " bytes): tarnwick-db check shows it";
        return -1;
    }
    if (!pgs_ensureSchema(c, nullptr, problem))
        return -1;
    if (!ok(c, exec(c, "BEGIN"), problem))
        return -1;
    resultPtr n = exec(c, "SELECT count(*) FROM tarnwick_accounts");
    if (!ok(c, n, problem) || std::strcmp(PQgetvalue(n.get(), 0, 0), "0") != 0) {
        exec(c, "ROLLBACK");
        if (problem.empty())
            problem = "the database already holds accounts: import only into an empty one";
        return -1;
    }
    if (!ok(c, exec(c, "COPY tarnwick_accounts (uid, name, record) FROM STDIN"), problem))
        return -1;
    std::vector<std::string> keys;
    const long count = long(data.size() / USER_RECORD_SIZE);
    keys.reserve(std::size_t(count));
    for (long i = 0; i < count; ++i)
        keys.push_back(pgs_nameKey(&data[std::size_t(i) * USER_RECORD_SIZE]));
    std::vector<long> order(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i)
        order[std::size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return keys[std::size_t(a)] < keys[std::size_t(b)]; });
    std::vector<bool> named(std::size_t(count), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const long i = order[k];
        const bool firstOfName = k == 0 || keys[std::size_t(order[k - 1])] != keys[std::size_t(i)];
        named[std::size_t(i)] = firstOfName && !keys[std::size_t(i)].empty();
    }
    std::string chunk;
    for (long i = 0; i < count; ++i) {
        const u8* rec = &data[std::size_t(i) * USER_RECORD_SIZE];
        chunk += std::to_string(i) + "\t";
        if (named[std::size_t(i)]) {
            const std::string& key = keys[std::size_t(i)];
            chunk += "\\" + pgs_hex(reinterpret_cast<const u8*>(key.data()), key.size());
        } else {
            chunk += "\\N";
        }
        chunk += "\t\\" + pgs_hex(rec, USER_RECORD_SIZE) + "\n";
        if (chunk.size() > (1 << 20) || i + 1 == count) {
            if (PQputCopyData(c, chunk.data(), int(chunk.size())) != 1) {
                problem = PQerrorMessage(c);
                return -1;
            }
            chunk.clear();
        }
    }
    if (PQputCopyEnd(c, nullptr) != 1 || !ok(c, resultPtr(PQgetResult(c), &PQclear), problem)) {
        if (problem.empty())
            problem = PQerrorMessage(c);
        exec(c, "ROLLBACK");
        return -1;
    }
    while (PGresult* more = PQgetResult(c))
        PQclear(more);
    const std::string setval = "SELECT setval('tarnwick_uid', " + std::to_string(count) + ", false)";
    if (!ok(c, exec(c, setval.c_str()), problem) || !ok(c, exec(c, "COMMIT"), problem)) {
        exec(c, "ROLLBACK");
        return -1;
    }
    return count;
}

// Inside one REPEATABLE READ, READ ONLY transaction: one snapshot of the
// whole table, however long the copy takes and whatever servers write
// meanwhile.
long pgs_export(pg_conn* c, const std::string& outPath, std::string& problem)
{
    std::string version;
    if (pgs_schemaVersion(c, problem) <= 0) {
        if (problem.empty())
            problem = "the database holds no accounts schema";
        return -1;
    }
    if (!ok(c, exec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"), problem))
        return -1;
    long count = 0;
    const int err = sys_fileReplace(outPath, [&](sys_file& f) {
        std::vector<u8> block;
        u32 next = 0;
        std::string why;
        bool good = pgs_readAll(
            c,
            [&](u32 uid, const u8* rec, u64) {
                // Uids never registered (a sequence leaves gaps): empty records.
                while (next < uid) {
                    u8 empty[USER_RECORD_SIZE] = {USER_RECORD_MARKER};
                    block.insert(block.end(), empty, empty + USER_RECORD_SIZE);
                    ++next;
                }
                block.insert(block.end(), rec, rec + USER_RECORD_SIZE);
                ++next;
                ++count;
                return true;
            },
            why);
        if (!good) {
            problem = why;
            return EIO;
        }
        return sys_fileWrite(f, block.data(), block.size());
    });
    exec(c, "COMMIT");
    if (err) {
        if (problem.empty())
            problem = "cannot write " + outPath + ": " + sys_fileErrorText(err);
        return -1;
    }
    return count;
}
