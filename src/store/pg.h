// The account store in PostgreSQL (--store postgresql://...): several
// servers share one account base. Workers of its own (`store-pg`, ...) own
// a few connections and talk to the database with libpq's non-blocking
// calls in pipeline mode, several rounds in the database at once; the network thread only queues requests here and takes the
// answers back (deferred replies), never waiting on the database.
//
// One world at a time: a login takes a lease on the account (this server,
// an expiry 30 s ahead, renewed every 5 s, and a generation the login
// raises). Every write of an account carries the generation its server last
// saw and is applied only while the row still has it, so the late writes of a
// server that lost the account are refused (fenced) and reported.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct user;

// Whether this build has the PostgreSQL store (it links libpq).
bool pg_available();
// Checks a --store value: a libpq URI (postgresql:// or postgres://) that
// carries no password; false with `why` otherwise.
bool pg_checkUri(const std::string& uri, std::string& why);

// Start-up, before other threads use the registry, which must be empty:
// connects, creates the schema in an empty database (or checks that it knows
// the one there), reads every account in one streaming read, and starts the
// worker. `wakeFd`: the network thread's wake handle, signalled when an
// answer is ready. False, with the reason printed, when the store cannot be
// used.
bool pg_open(const std::string& uri, int wakeFd);
bool pg_enabled();
// Writes what is queued (at most a few seconds), releases this server's
// leases and stops the worker.
void pg_close();

// ---- from the network thread (the world's owner) ----

// A stored field of `u` changed: its record goes to the database within a
// second, with the generation this server holds or last saw.
void pg_mark(const user* u);
// The database's record of `uid` has just been read (its generation with
// it). True when a change of `uid` made here under that same generation
// still waits to be written: this server held the account last, so its
// copy is newer than the record and keeps the change. Otherwise a change
// waiting (made under an older generation, which the fence would refuse)
// is forgotten and false returned.
bool pg_keepsNewer(u32 uid);
// The user went offline here: its lease is released with its next write.
void pg_release(u32 uid);
// Whether this server holds a lease on `uid` that is still good.
bool pg_holdsLease(u32 uid);
// Whether logins needing the database can be taken: it answered lately and
// this server's leases are still good.
bool pg_takesLogins();

enum pg_kind : u8 {
    PG_REGISTER,      // answer to pg_register
    PG_LOGIN,         // answer to pg_login
    PG_LOOKUP,        // answer to pg_lookup
    PG_ACCOUNT,       // notice: an account another server registered or holds
    PG_KICK,          // notice: another server wants the account, or a write was fenced
    PG_LEASES_LOST,   // notice: the leases could not be renewed in time
    PG_NAME,          // notice: a rename was refused, the name taken in the database (its record there)
};
enum pg_status : u8 {
    PG_OK,     // registered / lease taken / found
    PG_TAKEN,  // the name is another account's (its record in `record`)
    PG_HELD,   // the account is online on another server
    PG_NONE,   // no such account
    PG_DOWN,   // the database did not answer
};
struct pg_answer {
    pg_kind kind;
    pg_status status;
    u64 ticket;     // the request's, for answers
    u32 uid;
    u8 record[81];  // the account as the database holds it (when found)
    // Read before a generation of the account that this server has read
    // since (another lane answered first): its record is older than the
    // copy here may be, and is taken only for an account not known here.
    bool older = false;
};

// Asks for a new account whose record (81 bytes, server.db's layout) is
// `record`; the uid comes from the database. Returns the request's ticket.
u64 pg_register(const u8 record[81]);
// Asks for the lease on `uid` (a login) from the address `ip` (as records
// keep it) with the password whose digest is `digest`: when that is the
// account's password and it is not banned, the login's own change (online,
// the address, the tick, state 0) is written with the lease.
u64 pg_login(u32 uid, u32 ip, const u8 digest[8]);
// Asks for the account named `name` (16 bytes, up to its first NUL).
u64 pg_lookup(const u8 name[16]);
// Takes every answer and notice ready so far.
void pg_take(std::vector<pg_answer>& out);

// ---- console and admin edits (network thread) ----
//
// An edit of an account this server does not hold goes to the database as
// its edited fields only, laid over the row as it is there (the later edit
// wins), and the server that holds the account is told: it takes the
// fields into its player and, until it has, its own writes keep them.

// The fields of the record an edit may change.
enum : u32 {
    PG_FIELD_FLAGS = 1,  // banned, frozen
    PG_FIELD_NAME = 2,
    PG_FIELD_PASS = 4,
    PG_FIELD_MAP = 8,
    PG_FIELD_STATE = 16,
    PG_FIELD_EXP = 32,
    PG_FIELD_SEQ = 64,
    // One bit of the flags byte each, merged alone: two servers that ban and
    // freeze one account at once both keep their bit.
    PG_FIELD_BANNED = 128,
    PG_FIELD_FROZEN = 256,
};
// The console or admin changed `fields` of `u`; call it before journal_mark.
// A change of an account held here is written whole as any other.
void pg_edit(const user* u, u32 fields);
// An edit made elsewhere, or an edit's rename that the database refused.
struct pg_edited {
    u32 uid;
    u32 fields;      // the edited fields (PG_FIELD_ bits)
    u64 seq;         // the account's edit count once the edit is in
    bool nameRefused;
    u8 record[81];   // the account as the database holds it
};
void pg_takeEdits(std::vector<pg_edited>& out);
// Lays the bytes of `fields` of `from` over `record` (81 bytes each).
void pg_overlayFields(u8* record, const u8* from, u32 fields);
// The next pg_mark of `uid` stays in the local copy: the change came from
// the database.
void pg_markLocal(u32 uid);
// This server's copy of `uid` has taken in the edits up to `seq`: its later
// writes no longer keep the database's fields for them.
void pg_editTaken(u32 uid, u64 seq);
u64 pg_editSeen(u32 uid);

// ---- figures (any thread) ----

struct pg_figures {
    bool enabled = false;
    bool reachable = false;     // the database answered within the last few seconds
    u64 oldestPendingMs = 0;    // age of the oldest change not yet in the database
    u64 pendingChanges = 0;
    u64 leases = 0;             // accounts this server holds
    u64 written = 0;            // changes the database took
    u64 fenced = 0;             // writes refused because another server holds the account
    u64 registrations = 0;
    u64 logins = 0;             // leases taken
    std::string server;         // this server's id in the leases
};
pg_figures pg_figuresNow();

// The lease's length and how often it is renewed, in milliseconds (before
// pg_open).
void pg_setLease(u32 leaseMs, u32 renewMs);
