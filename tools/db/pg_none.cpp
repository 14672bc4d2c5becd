// Builds without libpq: the database commands say so.
#include "db/pg.h"

#include "common/cli.h"

// Answers for the PostgreSQL commands without a database: db_pg fails when an argument is a
// database URI and otherwise returns -1.
bool db_isUri(const std::string& s) { return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0; }

int db_pg(const std::string& cmd, const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (db_isUri(a))
            tool_fail("%s: this build has no PostgreSQL store (it was built without libpq)", cmd.c_str());
    return -1;
}
