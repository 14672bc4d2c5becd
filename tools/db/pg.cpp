// tarnwick-db's commands on the PostgreSQL store: create or upgrade the
// schema, import a server.db, export the database to a server.db inside
// one snapshot (a consistent backup while servers write).
#include "db/pg.h"

#include <cstdio>

#include "common/cli.h"
#include "store/pg.h"
#include "store/pg_schema.h"

// Runs the account commands that work on a PostgreSQL database. db_pg matches the command word,
// the number of arguments and the place of the URI, which db_isUri recognises by its scheme. A
// match connects through open, does its work in the store and closes the connection before it
// reports the result on standard error. Anything else gives -1, so the caller can try its file
// commands of the same name.
bool db_isUri(const std::string& s) { return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0; }

namespace {

// The caller owns the connection and has to pass it to pgs_close.
pg_conn* open(const std::string& uri)
{
    std::string why;
    if (!pg_checkUri(uri, why))
        tool_fail("%s: %s", uri.c_str(), why.c_str());
    pg_conn* c = pgs_connect(uri, why);
    if (!c)
        tool_fail("cannot connect to the database: %s", why.c_str());
    return c;
}

}  // namespace

int db_pg(const std::string& cmd, const std::vector<std::string>& args)
{
    std::string why;
    if (cmd == "schema" && args.size() == 1 && db_isUri(args[0])) {
        pg_conn* c = open(args[0]);
        // Read before pgs_ensureSchema changes it, because 0 is what tells "created" from
        // "upgraded" below. A negative version is a failure and skips the change.
        const int before = pgs_schemaVersion(c, why);
        bool created = false;
        const bool good = before >= 0 && pgs_ensureSchema(c, &created, why);
        // Closed before the failure is reported, since tool_fail ends the run.
        pgs_close(c);
        if (!good)
            tool_fail("%s", why.c_str());
        std::fprintf(stderr, "tarnwick-db: schema version %d %s\n", PG_SCHEMA_VERSION,
                     created ? (before == 0 ? "created" : "upgraded") : "already in place");
        return 0;
    }
    if (cmd == "import" && args.size() == 2 && db_isUri(args[1])) {
        pg_conn* c = open(args[1]);
        const long n = pgs_import(c, args[0], why);
        pgs_close(c);
        // A negative count means failure; 0 is a valid result.
        if (n < 0)
            tool_fail("import refused: %s", why.c_str());
        std::fprintf(stderr, "tarnwick-db: %ld accounts imported\n", n);
        return 0;
    }
    if ((cmd == "export" || cmd == "backup") && args.size() == 2 && db_isUri(args[0])) {
        pg_conn* c = open(args[0]);
        const long n = pgs_export(c, args[1], why);
        pgs_close(c);
        if (n < 0)
            tool_fail("%s failed: %s", cmd.c_str(), why.c_str());
        std::fprintf(stderr, "tarnwick-db: %ld accounts written to %s (one snapshot of the database)\n", n,
                     args[1].c_str());
        return 0;
    }
    return -1;
}
