// The PostgreSQL store's schema and its blocking calls: start-up (create or
// check the schema, read every account) and the tools (import, export, a
// consistent backup). The server's own traffic goes through the worker
// (store/pg.cpp), never through these.
#pragma once
#include <functional>
#include <string>

#include "platform/types.h"

struct pg_conn;  // libpq's PGconn

constexpr int PG_SCHEMA_VERSION = 1;

// Connects (blocking); nullptr with `problem` set on failure.
pg_conn* pgs_connect(const std::string& uri, std::string& problem);
void pgs_close(pg_conn* c);
// Whether the server is CockroachDB (no LISTEN/NOTIFY there).
bool pgs_isCockroach(pg_conn* c);

// The schema's version: 0 when the database has none.
int pgs_schemaVersion(pg_conn* c, std::string& problem);
// Creates the schema when there is none (several servers may race to do so:
// every statement is idempotent) or upgrades an older one; refuses, with
// the reason, a schema newer than PG_SCHEMA_VERSION. `created`: whether it
// was created now.
bool pgs_ensureSchema(pg_conn* c, bool* created, std::string& problem);

// Reads every account in uid order in one streaming read (COPY), calling
// `row` for each: uid, its 81-byte record, its lease generation.
bool pgs_readAll(pg_conn* c, const std::function<bool(u32, const u8*, u64)>& row, std::string& problem);

// The tools: a server.db into an empty account table (names made unique:
// a later record with a name an earlier one has keeps its record but has no
// name of its own in the index), the database back into a server.db
// (records in uid order, uids that were never registered as empty
// records), and that export inside one REPEATABLE READ snapshot. Each
// returns the number of accounts, or -1 with `problem`.
long pgs_import(pg_conn* c, const std::string& dbPath, std::string& problem);
long pgs_export(pg_conn* c, const std::string& outPath, std::string& problem);

// The name key of a record: its name up to the first NUL, "" for none.
std::string pgs_nameKey(const u8* record);
// Hex of bytes as bytea's text form (\x...), and back.
std::string pgs_hex(const u8* p, std::size_t n);
bool pgs_unhex(const char* text, std::size_t len, u8* out, std::size_t n);
