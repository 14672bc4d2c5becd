// The PostgreSQL store's workers (`store-pg`, `store-pg-1`, ...): one
// connection each, in pipeline mode, side by side (the lanes below). Each
// round of a lane sends, in one pipeline and so one transaction, the
// changes that are due, the lease releases, the registrations, the logins'
// leases, the lookups and (lane 0) the renewal, each kind as one statement
// for the whole batch, then reads the answers with a deadline and posts them
// back to the network thread (pg_take), signalling its wake handle. The
// network thread only ever takes this file's mutex to copy a request or a
// record.
//
// Fencing: a change is written with the generation this server knows for
// the account (the lease it holds, or the one it last saw) and applied only
// while the row has that generation; every login raises it. A change
// refused by the fence is reported and leaves the other rows of its batch
// written.
#include "store/pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "accounts/user.h"
#include "core/output.h"
#include "core/worker.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/udp.h"
#include "platform/wake.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/pg_edit.h"
#include "store/pg_schema.h"
#include "store/store_testing.h"

namespace {

u32 leaseMs = 30000;   // a lease's length
u32 renewMs = 5000;    // how often this server renews its leases
constexpr u64 CHANGE_DELAY_MS = 200;    // a change waits this long for others to join its batch
constexpr u64 ANSWER_WITHIN_MS = 3000;  // a request unanswered this long is answered PG_DOWN

constexpr u64 ROUND_GIVE_UP_MS = 15000; // a round unanswered this long drops the connection
constexpr u64 LOGIN_RETRY_MS = 200;     // a login that meets a held lease asks again this often

u64 nowMs() { return sys_micros() / 1000; }
u64 wallMicros()
{
    return u64(std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
}

struct request {
    pg_kind kind;
    u64 ticket;
    u32 uid;
    u8 record[USER_RECORD_SIZE];  // a login's: the address (4 bytes, as records keep it), then the password's digest
    u64 at;       // when it was asked for
    u64 retryAt;  // not before
};
// How long a request waits for its answer: a login that meets a lease held
// elsewhere asks again until that lease has had time to expire (the holder
// is dead or cut off), so the player's latest attempt is answered as soon
// as the account is free.
u64 answerWithin(const request& q)
{
    return q.kind == PG_LOGIN && q.retryAt ? u64(leaseMs) + 2000 : ANSWER_WITHIN_MS;
}

struct change {
    u8 record[USER_RECORD_SIZE];
    u64 changed;   // wall-clock microseconds of the change
    u64 markedAt;  // nowMs() of the first mark not yet written
    u64 seen;      // the edits made elsewhere its record has taken in
    u64 gen;       // the generation this server knew for the account at its latest mark
};

// Shared with the network thread, under `lock`.
std::mutex lock;
// The requests waiting, each in its lane's list (laneOf below): a lane
// looks at its own alone, and the network thread's calls, which take the
// same mutex, never wait for a scan of the others.
constexpr std::size_t LANES = 4;
std::vector<request> requests[LANES];
std::unordered_map<u32, change> changes;
std::unordered_set<u32> releases;
std::vector<pg_answer> answers;
std::unordered_map<u32, u64> leased;  // uid -> the generation of the lease held
// A login's own change, written with its lease: the record the database
// has now, until the network thread's first mark of the account after it.
std::unordered_map<u32, std::array<u8, USER_RECORD_SIZE>> loginWritten;
std::vector<u64> gens;                // by uid: the generation last seen
u64 leasesGoodUntil = 0;              // nowMs() before which held leases are good
bool leasesLostSent = false;
u64 nextTicket = 1;

std::atomic<bool> enabled{false};
std::atomic<bool> stopping{false};
std::atomic<bool> reachable{false};
std::atomic<u64> written{0}, fenced{0}, registrations{0}, logins{0};
int netWake = -1;
std::string uri, serverId;
std::atomic<bool> cockroach{false};
std::vector<u32> fetchWanted;  // uids another server registered (under `lock`)
u64 lastRenewal = 0;           // lane 0's

// The work goes out on LANES connections side by side, each with a worker
// of its own, so that several rounds are in the database at once and share
// its commits. An account's changes, releases, lease and fetches always go
// through the lane of its uid, so they reach the database in the order they
// were made; registrations and lookups spread over the lanes. Lane 0 also
// renews this server's heartbeat, LISTENs, and answers overdue requests.
struct lane {
    std::size_t index = 0;
    worker* thread = nullptr;  // runs one long job, the loop below, until pg_close
    int wake = -1;
    PGconn* conn = nullptr;
    u64 reconnectAt = 0;
    std::vector<std::string> notices;  // payloads to NOTIFY in the next round
    std::atomic<u64> roundSince{0};    // nowMs() a round has been waiting since (0: none)
    std::atomic<u64> inFlightOldest{0}, inFlightChanges{0};  // the changes that round carries: first mark, count
};
lane lanes[LANES];
thread_local lane* self = &lanes[0];
// Neighbouring uids share a lane: their rows share the table's pages.
std::size_t laneOfUid(u32 uid) { return (uid >> 6) % LANES; }
std::size_t laneOf(const request& q)
{
    return q.kind == PG_LOGIN ? laneOfUid(q.uid) : std::size_t(q.ticket % LANES);
}

void post(const pg_answer& a)
{
    {
        std::lock_guard<std::mutex> g(lock);
        answers.push_back(a);
    }
    sys_wakeSignal(netWake);
}

u64 genOf(u32 uid) { return uid < gens.size() ? gens[uid] : 0; }
// Under `lock`: the generation a read of `uid` found. A generation only
// grows (every login raises it), but the lanes' answers come in no fixed
// order: a lookup read on one lane before a login on another may be
// answered after it. Such a read keeps the newer generation and returns
// false: its record is older than one this server has read too.
bool setGen(u32 uid, u64 gen)
{
    if (uid >= gens.size())
        gens.resize(std::size_t(uid) + 1, 0);
    if (gen < gens[uid])
        return false;
    gens[uid] = gen;
    return true;
}

std::string uidArray(const std::vector<u32>& uids)
{
    std::string s = "{";
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i)
            s += ',';
        s += std::to_string(uids[i]);
    }
    return s + "}";
}

// ---- one round ----

enum stmtKind : u8 { S_CHANGES, S_RELEASE, S_REG_INSERT, S_REG_SELECT, S_LOGINS, S_LOOKUP, S_FETCH, S_RENEW, S_NOTIFY, S_EDIT };
struct stmt {
    stmtKind kind;
    std::size_t index = 0;  // the request it answers
};

struct round {
    std::vector<request> regs, logins, lookups;
    std::vector<u32> changeUids, releaseUids, fetchUids;
    std::vector<change> changeData;
    std::vector<u64> changeGens;  // the generation each change was sent with
    std::vector<std::string> notify;
    bool renew = false;
    std::vector<stmt> stmts;
    std::vector<bool> granted;     // per login
    std::vector<u32> fetched;
};

bool sendParams(const char* sql, int n, const char* const* values, const int* lengths, const int* formats)
{
    return PQsendQueryParams(self->conn, sql, n, nullptr, values, lengths, formats, 0) == 1;
}

// A change carries the account's name key: a rename moves it, unless
// another account holds that name in the database, when the change is
// written with the name the database has (the rename refused, reported and
// undone here). `taken` and `renamed` say which, per row.
// Fields another server's edit gave the row, which this record has not
// taken in yet (its `seen` is below the row's edit count), are laid back
// from the row (see pg_edit.cpp); once it has, they are cleared.
std::string changesSql()
{
    return "WITH p AS (SELECT t.uid, t.changed, t.gen, t.len, r.raw, o.record AS old, o.name AS old_name, "
           "CASE WHEN t.seen < o.edit_seq THEN o.edit_fields ELSE 0 END AS pending "
           "FROM unnest($1::int8[], $3::int8[], $4::int8[], $5::int8[], $7::int8[]) WITH ORDINALITY AS t(uid, "
           "changed, gen, len, seen, i) "
           "CROSS JOIN LATERAL (SELECT substring($2::bytea, ((t.i - 1) * 81 + 1)::INT, 81) AS raw) AS r "
           // The rows by their key: `uid = ANY` keeps the planner on the
           // primary key however many rows a batch has.
           "JOIN tarnwick_accounts AS o ON o.uid = t.uid AND o.uid = ANY($1::int8[])), "
           "n AS (SELECT p.uid, p.changed, p.gen, p.pending, " + pge_merge("p.old", "p.raw", "p.pending") + " AS rec, "
           "CASE WHEN (p.pending & " + std::to_string(PG_FIELD_NAME) + ") <> 0 THEN p.old_name "
           "WHEN p.len = 0 THEN NULL ELSE substring(p.raw, 3, p.len::INT) END AS key, "
           "(p.pending & " + std::to_string(PG_FIELD_NAME) + ") = 0 AND "
           "substring(p.raw, 3, 16) <> substring(p.old, 3, 16) AS renamed FROM p), "
           // Taken: held by another row, or wanted by a lower uid of the same
           // batch (the lowest uid renamed to each name, one pass over the batch).
           "w AS (SELECT n.key, min(n.uid) AS first FROM n WHERE n.renamed AND n.key IS NOT NULL GROUP BY n.key), "
           "c AS (SELECT n.*, n.renamed AND n.key IS NOT NULL AND ("
           "EXISTS (SELECT 1 FROM tarnwick_accounts AS b WHERE b.name = n.key AND b.uid <> n.uid) OR "
           "w.first < n.uid) AS taken FROM n LEFT JOIN w ON w.key = n.key) "
           "UPDATE tarnwick_accounts AS a SET "
           "record = CASE WHEN c.taken THEN substring(c.rec, 1, 2) || substring(a.record, 3, 16) || substring(c.rec, 19, 63) "
           "ELSE c.rec END, "
           "name = CASE WHEN c.renamed AND NOT c.taken THEN c.key ELSE a.name END, "
           "edit_fields = CASE WHEN c.pending = 0 THEN 0 ELSE a.edit_fields END, "
           "changed = c.changed, writer = $6 "
           "FROM c WHERE a.uid = c.uid AND a.uid = ANY($1::int8[]) AND a.lease_gen = c.gen "
           "RETURNING a.uid, c.renamed, c.taken, a.record";
}
const char* const SQL_RELEASE =
    "UPDATE tarnwick_accounts SET lease_server = NULL, lease_until = NULL "
    "WHERE uid = ANY($1::int8[]) AND COALESCE(lease_server, '') = $2";  // by the key, not the lease index
// A batch's registrations: the records side by side in $1, the length of
// each name key in $2. The first request for a name not in the database
// takes it (the unique constraint decides against other servers); a name
// asked twice in one batch goes to the first of the two.
const char* const SQL_REG_INSERT =
    "INSERT INTO tarnwick_accounts (uid, name, record, changed, writer) "
    "SELECT nextval('tarnwick_uid'), d.key, d.rec, $3::int8, $4 FROM ("
    "SELECT DISTINCT ON (k.key) k.key, k.rec, k.i FROM ("
    "SELECT substring($1::bytea, ((t.i - 1) * 81 + 3)::INT, t.len::INT) AS key, "
    "substring($1::bytea, ((t.i - 1) * 81 + 1)::INT, 81) AS rec, t.i "
    "FROM unnest($2::int8[]) WITH ORDINALITY AS t(len, i)) AS k "
    "WHERE NOT EXISTS (SELECT 1 FROM tarnwick_accounts AS b WHERE b.name = k.key) "
    "ORDER BY k.key, k.i) AS d ORDER BY d.i "
    "ON CONFLICT (name) DO NOTHING RETURNING uid";
// The accounts holding a batch's names, by the request's place (from 1).
const char* const SQL_REG_SELECT =
    "SELECT t.i, a.uid, a.record, a.lease_gen FROM unnest($2::int8[]) WITH ORDINALITY AS t(len, i) "
    "JOIN tarnwick_accounts AS a ON a.name = substring($1::bytea, ((t.i - 1) * 81 + 3)::INT, t.len::INT)";
const char* const SQL_BY_NAME = "SELECT uid, record, lease_gen FROM tarnwick_accounts WHERE name = $1::bytea";
// The logins' leases, each with the login's own change when the password
// ($4: per login the address and the password's digest, 12 bytes) is the
// account's and it is not banned: online, the address, the tick ($5) and
// state 0, as the network thread's accept then makes the record. A wrong
// password or a ban takes the lease and changes nothing else; the network
// thread lets it go.
std::string loginsSql()
{
    const std::string ok = "(substring(a.record, 19, 8) = t.pass AND (get_byte(a.record, 1) & " +
                           std::to_string(USER_BANNED) + ") = 0)";
    return "UPDATE tarnwick_accounts AS a SET lease_server = $2, "
           "lease_until = now() + $3::int8 * INTERVAL '1 millisecond', lease_gen = a.lease_gen + 1, edit_fields = 0, "
           "record = CASE WHEN " + ok + " THEN substring(a.record, 1, 1) || "
           "set_byte(substring(a.record, 2, 1), 0, get_byte(a.record, 1) | " + std::to_string(USER_ONLINE) + ") || "
           "substring(a.record, 3, 24) || t.ip || substring(a.record, 31, 4) || $5::bytea || "
           "substring(a.record, 39, 35) || '\\x0000'::bytea || substring(a.record, 76, 6) ELSE a.record END, "
           "changed = CASE WHEN " + ok + " THEN $6::int8 ELSE a.changed END, "
           "writer = CASE WHEN " + ok + " THEN $2 ELSE a.writer END "
           "FROM (SELECT u.uid, substring($4::bytea, ((u.i - 1) * 12 + 1)::INT, 4) AS ip, "
           "substring($4::bytea, ((u.i - 1) * 12 + 5)::INT, 8) AS pass "
           "FROM unnest($1::int8[]) WITH ORDINALITY AS u(uid, i)) AS t "
           "WHERE a.uid = t.uid AND a.uid = ANY($1::int8[]) AND (a.lease_server IS NULL OR a.lease_server = $2 OR "
           "NOT EXISTS (SELECT 1 FROM tarnwick_servers AS s WHERE s.server = a.lease_server AND s.until >= now())) "
           "RETURNING a.uid, a.record, a.lease_gen";
}
const char* const SQL_FETCH = "SELECT uid, record, lease_gen FROM tarnwick_accounts WHERE uid = ANY($1::int8[])";
const char* const SQL_RENEW =
    "INSERT INTO tarnwick_servers (server, until) VALUES ($1, now() + $2::int8 * INTERVAL '1 millisecond') "
    "ON CONFLICT (server) DO UPDATE SET until = excluded.until";
const char* const SQL_NOTIFY = "SELECT pg_notify('tarnwick', $1)";

// Under `lock`: whether request `q` goes out in this lane's next round. A
// lease taken on another lane than 0 counts for the others only while the
// heartbeat lane 0 renews is good, so those lanes wait for it.
bool dueHere(const request& q, u64 now)
{
    if (laneOf(q) != self->index || q.retryAt > now)
        return false;
    return q.kind != PG_LOGIN || self->index == 0 || now < leasesGoodUntil;
}

void takeWork(round& r, u64 now)
{
    const std::size_t here = self->index;
    std::lock_guard<std::mutex> g(lock);
    bool changesDue = stopping.load();
    for (u32 uid : releases)
        changesDue = changesDue || laneOfUid(uid) == here;  // a lease let go is due at once
    for (const auto& [uid, c] : changes)
        if (!changesDue && laneOfUid(uid) == here && now >= c.markedAt + CHANGE_DELAY_MS) {
            changesDue = true;
            break;
        }
    // A login or a fetch reads the account's row: a change of it waiting
    // here goes first, in the same transaction, so that the row read is
    // this server's latest and no change is left behind the new lease.
    for (const request& q : requests[here])
        if (!changesDue && q.kind == PG_LOGIN && dueHere(q, now) && changes.count(q.uid))
            changesDue = true;
    for (u32 uid : fetchWanted)
        if (!changesDue && laneOfUid(uid) == here && changes.count(uid))
            changesDue = true;
    if (changesDue) {
        for (auto it = changes.begin(); it != changes.end();) {
            if (laneOfUid(it->first) != here) {
                ++it;
                continue;
            }
            r.changeUids.push_back(it->first);
            r.changeData.push_back(it->second);
            it = changes.erase(it);
        }
        for (auto it = releases.begin(); it != releases.end();) {
            if (laneOfUid(*it) != here) {
                ++it;
                continue;
            }
            r.releaseUids.push_back(*it);
            it = releases.erase(it);
        }
    }
    std::vector<request>& mine = requests[here];
    std::size_t kept = 0;  // the ones not due yet stay, in their order
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const request& q = mine[i];
        if (!dueHere(q, now)) {
            if (kept != i)
                mine[kept] = q;
            ++kept;
            continue;
        }
        (q.kind == PG_REGISTER ? r.regs : q.kind == PG_LOGIN ? r.logins : r.lookups).push_back(q);
    }
    mine.resize(kept);
    std::vector<u32> others;
    for (u32 uid : fetchWanted)
        (laneOfUid(uid) == here ? r.fetchUids : others).push_back(uid);
    fetchWanted.swap(others);
    r.notify.swap(self->notices);
    r.renew = here == 0 && now >= lastRenewal + renewMs;
    if (here == 0)  // edits keep a round of their own: lane 0's
        pge_take(r.renew);
}

void sendRound(round& r)
{
    auto add = [&](stmtKind k, std::size_t i) { r.stmts.push_back({k, i}); };
    // The heartbeat first: a lease granted below is live for the others
    // only while this server's row is.
    if (r.renew) {
        const std::string ms = std::to_string(leaseMs);
        const char* v[] = {serverId.c_str(), ms.c_str()};
        sendParams(SQL_RENEW, 2, v, nullptr, nullptr);
        add(S_RENEW, 0);
    }
    if (!r.changeUids.empty()) {
        std::string blob;
        std::string changed = "{", gensText = "{", lengths = "{", seen = "{";
        for (std::size_t i = 0; i < r.changeUids.size(); ++i) {
            blob.append(reinterpret_cast<const char*>(r.changeData[i].record), USER_RECORD_SIZE);
            changed += (i ? "," : "") + std::to_string(r.changeData[i].changed);
            lengths += (i ? "," : "") + std::to_string(pgs_nameKey(r.changeData[i].record).size());
            seen += (i ? "," : "") + std::to_string(r.changeData[i].seen);
            r.changeGens.push_back(r.changeData[i].gen);  // the generation it was made under
            gensText += (i ? "," : "") + std::to_string(r.changeGens.back());
        }
        changed += "}";
        gensText += "}";
        lengths += "}";
        seen += "}";
        const std::string uids = uidArray(r.changeUids);
        const char* v[] = {uids.c_str(), blob.data(), changed.c_str(), gensText.c_str(), lengths.c_str(),
                           serverId.c_str(), seen.c_str()};
        const int len[] = {0, int(blob.size()), 0, 0, 0, 0, 0};
        const int fmt[] = {0, 1, 0, 0, 0, 0, 0};
        static const std::string sql = changesSql();
        sendParams(sql.c_str(), 7, v, len, fmt);
        add(S_CHANGES, 0);
    }
    if (!r.releaseUids.empty()) {
        const std::string uids = uidArray(r.releaseUids);
        const char* v[] = {uids.c_str(), serverId.c_str()};
        sendParams(SQL_RELEASE, 2, v, nullptr, nullptr);
        add(S_RELEASE, 0);
    }
    if (!r.regs.empty()) {
        std::string blob, lengths = "{";
        for (std::size_t i = 0; i < r.regs.size(); ++i) {
            blob.append(reinterpret_cast<const char*>(r.regs[i].record), USER_RECORD_SIZE);
            lengths += (i ? "," : "") + std::to_string(pgs_nameKey(r.regs[i].record).size());
        }
        lengths += "}";
        const std::string changedNow = std::to_string(wallMicros());
        const char* v[] = {blob.data(), lengths.c_str(), changedNow.c_str(), serverId.c_str()};
        const int len[] = {int(blob.size()), 0, 0, 0};
        const int fmt[] = {1, 0, 0, 0};
        sendParams(SQL_REG_INSERT, 4, v, len, fmt);
        add(S_REG_INSERT, 0);
        sendParams(SQL_REG_SELECT, 2, v, len, fmt);
        add(S_REG_SELECT, 0);
    }
    if (!r.logins.empty()) {
        std::vector<u32> uids;
        std::string who;
        for (const request& q : r.logins) {
            uids.push_back(q.uid);
            who.append(reinterpret_cast<const char*>(q.record), 12);
        }
        u8 tick[4];
        le32_write(tick, sys_tick());
        const std::string a = uidArray(uids), ms = std::to_string(leaseMs), changedNow = std::to_string(wallMicros());
        const char* v[] = {a.c_str(), serverId.c_str(), ms.c_str(), who.data(), reinterpret_cast<const char*>(tick),
                           changedNow.c_str()};
        const int len[] = {0, 0, 0, int(who.size()), 4, 0};
        const int fmt[] = {0, 0, 0, 1, 1, 0};
        static const std::string sql = loginsSql();
        sendParams(sql.c_str(), 6, v, len, fmt);
        add(S_LOGINS, 0);
    }
    r.granted.assign(r.logins.size(), false);
    for (std::size_t i = 0; i < r.lookups.size(); ++i) {
        const std::string key = pgs_nameKey(r.lookups[i].record);
        const char* v[] = {key.data()};
        const int len[] = {int(key.size())};
        const int fmt[] = {1};
        sendParams(SQL_BY_NAME, 1, v, len, fmt);
        add(S_LOOKUP, i);
    }
    if (!r.fetchUids.empty()) {
        const std::string a = uidArray(r.fetchUids);
        const char* v[] = {a.c_str()};
        sendParams(SQL_FETCH, 1, v, nullptr, nullptr);
        add(S_FETCH, 0);
    }
    if (!cockroach)
        for (const std::string& n : r.notify) {
            const char* v[] = {n.c_str()};
            sendParams(SQL_NOTIFY, 1, v, nullptr, nullptr);
            add(S_NOTIFY, 0);
        }
    if (self->index == 0)
        for (int i = 0, n = pge_send(self->conn, serverId, !cockroach); i < n; ++i)
            add(S_EDIT, std::size_t(i));
    PQpipelineSync(self->conn);
}

void handleNotifies()
{
    while (PGnotify* n = PQnotifies(self->conn)) {
        char what = 0;
        unsigned long uid = 0;
        char from[128] = {};
        if (std::sscanf(n->extra, "%c %lu %127s", &what, &uid, from) == 3 && serverId != from) {
            if (what == 'a') {
                std::lock_guard<std::mutex> g(lock);
                fetchWanted.push_back(u32(uid));
            } else if (what == 'e') {
                pge_heard(u32(uid));
            } else if (what == 'w') {
                bool held;
                {
                    std::lock_guard<std::mutex> g(lock);
                    held = leased.count(u32(uid)) != 0;
                }
                if (held)
                    post({PG_KICK, PG_OK, 0, u32(uid), {}});
            }
        }
        PQfreemem(n);
    }
}

void answerOverdue();

// Waits for the next result of the pipeline, answering overdue requests
// meanwhile. nullptr when the connection failed or the round gave up.
PGresult* nextResult(u64 started)
{
    for (;;) {
        if (!PQisBusy(self->conn))
            return PQgetResult(self->conn);
        const u64 now = nowMs();
        if (now > started + ROUND_GIVE_UP_MS)
            return nullptr;
        if (now > started + 2000 && reachable.exchange(false))
            sys_printError("Store:Error - The database is not answering (a batch has waited 2 s); the game goes "
                           "on, changes wait for it\n");
        if (self->index == 0)
            answerOverdue();
        // The rest of a long request first: the database answers once it
        // has read it.
        const int unsent = PQflush(self->conn);
        if (unsent < 0)
            return nullptr;
        sys_socketWait(PQsocket(self->conn), unsent == 1, -1, 50);
        if (PQconsumeInput(self->conn) == 0)
            return nullptr;
        handleNotifies();
    }
}

void putBack(round& r)
{
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t i = 0; i < r.changeUids.size(); ++i)
        changes.emplace(r.changeUids[i], r.changeData[i]);  // a newer mark stays
    for (u32 uid : r.releaseUids)
        releases.insert(uid);
    for (auto* list : {&r.regs, &r.logins, &r.lookups})
        for (request& q : *list)
            requests[self->index].push_back(q);
    for (u32 uid : r.fetchUids)
        fetchWanted.push_back(uid);
    if (self->index == 0)
        pge_done(false);
}

void copyRecord(PGresult* res, int row, int col, u8* out)
{
    const char* text = PQgetvalue(res, row, col);
    if (!pgs_unhex(text, std::size_t(PQgetlength(res, row, col)), out, USER_RECORD_SIZE))
        std::memset(out, 0, USER_RECORD_SIZE);
}

void readChanges(round& r, PGresult* res)
{
    std::unordered_set<u32> applied;
    for (int i = 0; i < PQntuples(res); ++i) {
        const u32 uid = u32(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10));
        applied.insert(uid);
        if (PQgetvalue(res, i, 2)[0] == 't') {
            // The name is another account's in the database: this server
            // takes back the name the database kept.
            pg_answer a{PG_NAME, PG_TAKEN, 0, uid, {}};
            copyRecord(res, i, 3, a.record);
            const std::string wanted = pgs_nameKey(r.changeData[std::size_t(
                                           std::find(r.changeUids.begin(), r.changeUids.end(), uid) -
                                           r.changeUids.begin())].record),
                              kept = pgs_nameKey(a.record);
            sys_printError("Store:Error - The database refused the rename of uid %u to '%s': another account "
                           "holds that name there; the account keeps the name '%s'\n",
                           uid, wanted.c_str(), kept.c_str());
            post(a);
        } else if (PQgetvalue(res, i, 1)[0] == 't') {
            self->notices.push_back("a " + std::to_string(uid) + " " + serverId);  // the others learn the new name
        }
    }
    written += applied.size();
    for (std::size_t i = 0; i < r.changeUids.size(); ++i) {
        const u32 uid = r.changeUids[i];
        if (applied.count(uid))
            continue;
        ++fenced;
        sys_printError("Store:Error - The database refused the change of uid %u (fenced): another server holds "
                       "the account now (generation %llu is no longer this server's)\n",
                       uid, static_cast<unsigned long long>(r.changeGens[i]));
        post({PG_KICK, PG_HELD, 0, uid, {}});
    }
}

// Reads every answer of the round; false when the round failed (nothing of
// it counts: one transaction).
bool readRound(round& r, u64 started)
{
    bool good = true;
    std::vector<PGresult*> results;
    for (std::size_t i = 0; i < r.stmts.size(); ++i) {
        PGresult* res = nextResult(started);
        if (!res)
            return false;
        results.push_back(res);
        while (PGresult* end = nextResult(started)) {  // the NULL after each statement
            PQclear(end);
        }
    }
    PGresult* sync = nextResult(started);
    if (!sync)
        good = false;
    else {
        good = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
    }
    for (PGresult* res : results) {
        const ExecStatusType s = PQresultStatus(res);
        if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK)
            good = false;
    }
    if (!good) {
        for (PGresult* res : results)
            if (PQresultStatus(res) == PGRES_FATAL_ERROR)
                sys_printError("Store:Error - The database refused a batch: %s", PQresultErrorMessage(res));
        for (PGresult* res : results)
            PQclear(res);
        return false;
    }
    std::vector<pg_answer> out;
    std::unordered_set<u32> inserted;  // uids the round's registrations were given
    for (std::size_t k = 0; k < r.stmts.size(); ++k) {
        PGresult* res = results[k];
        const stmt& s = r.stmts[k];
        switch (s.kind) {
        case S_CHANGES: readChanges(r, res); break;
        case S_REG_INSERT:
            for (int i = 0; i < PQntuples(res); ++i)
                inserted.insert(u32(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10)));
            break;
        case S_REG_SELECT: {
            std::vector<pg_answer> regs(r.regs.size());
            for (std::size_t j = 0; j < r.regs.size(); ++j)
                regs[j] = {PG_REGISTER, PG_DOWN, r.regs[j].ticket, USER_NONE, {}};
            for (int i = 0; i < PQntuples(res); ++i) {
                const std::size_t j = std::size_t(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10)) - 1;
                if (j >= regs.size())
                    continue;
                pg_answer& a = regs[j];
                a.uid = u32(std::strtoul(PQgetvalue(res, i, 1), nullptr, 10));
                copyRecord(res, i, 2, a.record);
                std::lock_guard<std::mutex> g(lock);
                a.older = !setGen(a.uid, std::strtoull(PQgetvalue(res, i, 3), nullptr, 10));
            }
            // The account made here goes to the first request for its name;
            // any other is told the name is taken.
            std::unordered_set<u32> given;
            for (pg_answer& a : regs) {
                if (a.uid == USER_NONE) {
                    // not there after the insert: PG_DOWN, as the database gave no answer
                } else if (inserted.count(a.uid) && given.insert(a.uid).second) {
                    a.status = PG_OK;
                    ++registrations;
                    self->notices.push_back("a " + std::to_string(a.uid) + " " + serverId);
                } else {
                    a.status = PG_TAKEN;
                }
                out.push_back(a);
            }
            break;
        }
        case S_LOOKUP: {
            const request& q = r.lookups[s.index];
            pg_answer a{PG_LOOKUP, PG_NONE, q.ticket, USER_NONE, {}};
            if (PQntuples(res) == 1) {
                a.uid = u32(std::strtoul(PQgetvalue(res, 0, 0), nullptr, 10));
                copyRecord(res, 0, 1, a.record);
                a.status = PG_OK;
                std::lock_guard<std::mutex> g(lock);
                a.older = !setGen(a.uid, std::strtoull(PQgetvalue(res, 0, 2), nullptr, 10));
            }
            out.push_back(a);
            break;
        }
        case S_LOGINS: {
            std::unordered_multimap<u32, std::size_t> asked;  // uid -> its requests in the round
            for (std::size_t j = 0; j < r.logins.size(); ++j)
                asked.emplace(r.logins[j].uid, j);
            struct granted {
                u32 uid;
                u64 gen;
                std::size_t first, count;  // its answers in `out`
                std::array<u8, USER_RECORD_SIZE> record;
            };
            std::vector<granted> rows;
            rows.reserve(std::size_t(PQntuples(res)));
            for (int i = 0; i < PQntuples(res); ++i) {
                const u32 uid = u32(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10));
                granted g{uid, std::strtoull(PQgetvalue(res, i, 2), nullptr, 10), out.size(), 0, {}};
                pg_answer a{PG_LOGIN, PG_OK, 0, uid, {}};
                copyRecord(res, i, 1, a.record);
                std::memcpy(g.record.data(), a.record, USER_RECORD_SIZE);
                auto [from, to] = asked.equal_range(uid);
                for (auto it = from; it != to; ++it) {
                    if (r.granted[it->second])
                        continue;
                    r.granted[it->second] = true;
                    a.ticket = r.logins[it->second].ticket;
                    out.push_back(a);
                    ++g.count;
                }
                rows.push_back(g);
            }
            std::lock_guard<std::mutex> g(lock);
            for (const granted& row : rows) {
                const bool older = !setGen(row.uid, row.gen);  // another server took it since, and this one read that
                for (std::size_t k = row.first; k < row.first + row.count; ++k)
                    out[k].older = older;
                loginWritten[row.uid] = row.record;
                leased[row.uid] = row.gen;
                ++logins;
            }
            break;
        }
        case S_FETCH:
            for (int i = 0; i < PQntuples(res); ++i) {
                pg_answer a{PG_ACCOUNT, PG_OK, 0, u32(std::strtoul(PQgetvalue(res, i, 0), nullptr, 10)), {}};
                copyRecord(res, i, 1, a.record);
                {
                    std::lock_guard<std::mutex> g(lock);
                    a.older = !setGen(a.uid, std::strtoull(PQgetvalue(res, i, 2), nullptr, 10));
                }
                out.push_back(a);
            }
            break;
        case S_RENEW: {
            std::lock_guard<std::mutex> g(lock);
            leasesGoodUntil = started + leaseMs - leaseMs / 10;
            leasesLostSent = false;
            break;
        }
        case S_EDIT: pge_read(int(s.index), res, netWake); break;
        case S_RELEASE:
        case S_NOTIFY: break;
        }
        PQclear(res);
    }
    if (r.renew)
        lastRenewal = started;
    // Logins that met a lease held elsewhere: that server is asked to let
    // go, and the login asks again until its time is up.
    const u64 now = nowMs();
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t j = 0; j < r.logins.size(); ++j) {
        if (r.granted[j])
            continue;
        request q = r.logins[j];
        if (now >= q.at + answerWithin(q)) {
            answers.push_back({PG_LOGIN, PG_HELD, q.ticket, q.uid, {}});
            continue;
        }
        if (q.retryAt == 0)
            self->notices.push_back("w " + std::to_string(q.uid) + " " + serverId);
        q.retryAt = now + LOGIN_RETRY_MS;
        requests[self->index].push_back(q);
    }
    for (pg_answer& a : out)
        answers.push_back(a);
    return true;
}

// Lane 0 speaks for the others: the same database, the same fate.
void disconnect()
{
    if (self->conn && self->index == 0) {
        std::string why = PQerrorMessage(self->conn);
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        sys_printError("Store:Error - Lost the connection to the database%s%s; trying again every second\n",
                       why.empty() ? "" : ": ", why.c_str());
    }
    if (self->conn)
        PQfinish(self->conn);
    self->conn = nullptr;
    reachable.store(false);
    self->reconnectAt = nowMs() + 1000;
}

bool connect()
{
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {uri.c_str(), "3", "tarnwick-server", nullptr};
    self->conn = PQconnectdbParams(keys, values, 1);
    if (!self->conn || PQstatus(self->conn) != CONNECTION_OK) {
        if (self->conn)
            PQfinish(self->conn);
        self->conn = nullptr;
        self->reconnectAt = nowMs() + 1000;
        return false;
    }
    cockroach = pgs_isCockroach(self->conn);
    if (!cockroach && self->index == 0) {
        PGresult* res = PQexec(self->conn, "LISTEN tarnwick");
        PQclear(res);
    }
    PQsetnonblocking(self->conn, 1);
    PQenterPipelineMode(self->conn);
    if (self->index != 0)
        return true;
    static bool before = false;
    if (before)
        sys_printError("Store: connected to the database again\n");
    before = true;
    reachable.store(true);
    return true;
}

// Requests past their time while the database does not answer.
void answerOverdue()
{
    const u64 now = nowMs();
    // Lane 0 asks at every turn of its waits; a look every 10 ms is
    // plenty for deadlines of seconds, and keeps the mutex free.
    static u64 lookedAt = 0;
    if (now < lookedAt + 10 && now >= lookedAt)
        return;
    lookedAt = now;
    std::vector<pg_answer> late;
    {
        std::lock_guard<std::mutex> g(lock);
        for (std::vector<request>& list : requests) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const request& q = list[i];
                if (now >= q.at + answerWithin(q)) {
                    late.push_back({q.kind, q.kind == PG_LOGIN && q.retryAt ? PG_HELD : PG_DOWN, q.ticket, q.uid, {}});
                    continue;
                }
                if (kept != i)
                    list[kept] = q;
                ++kept;
            }
            list.resize(kept);
        }
        for (pg_answer& a : late)
            answers.push_back(a);
        if (!leased.empty() && leasesGoodUntil != 0 && now >= leasesGoodUntil && !leasesLostSent) {
            leasesLostSent = true;
            // Let go in the database too, where nobody took them meanwhile:
            // this server's renewal would otherwise keep them.
            for (const auto& [uid, gen] : leased)
                releases.insert(uid);
            leased.clear();
            answers.push_back({PG_LEASES_LOST, PG_DOWN, 0, 0, {}});
            late.push_back({});
        }
    }
    if (!late.empty())
        sys_wakeSignal(netWake);
}

bool hasWork(u64 now)
{
    const std::size_t here = self->index;
    if (here == 0 && pge_hasWork())
        return true;
    if (!self->notices.empty() || (here == 0 && now >= lastRenewal + renewMs))
        return true;
    std::lock_guard<std::mutex> g(lock);
    for (u32 uid : fetchWanted)
        if (laneOfUid(uid) == here)
            return true;
    for (const request& q : requests[here])
        if (dueHere(q, now))
            return true;
    for (const auto& [uid, c] : changes)
        if (laneOfUid(uid) == here && (now >= c.markedAt + CHANGE_DELAY_MS || stopping.load()))
            return true;
    for (u32 uid : releases)
        if (laneOfUid(uid) == here)
            return true;
    return false;
}

void workerMain(lane& l)
{
    self = &l;
    while (true) {
        const bool last = stopping.load();
        u64 now = nowMs();
        if (l.index == 0)
            answerOverdue();
        if (!self->conn && now >= self->reconnectAt)
            connect();
        if (self->conn && hasWork(now)) {
            round r;
            takeWork(r, now);
            u64 oldest = 0;
            for (const change& c : r.changeData)
                oldest = oldest && oldest < c.markedAt ? oldest : c.markedAt;
            l.inFlightOldest.store(oldest);
            l.inFlightChanges.store(r.changeData.size());
            l.roundSince.store(now);
            sendRound(r);
            if (readRound(r, now)) {
                if (l.index == 0)
                    pge_done(true);
                if (!reachable.exchange(true))
                    sys_printError("Store: the database answers again\n");
            } else {
                putBack(r);
                disconnect();
            }
            l.roundSince.store(0);
            l.inFlightOldest.store(0);
            l.inFlightChanges.store(0);
            if (!last)
                continue;
        }
        if (last)
            break;
        sys_udpWait(self->conn ? PQsocket(self->conn) : -1, self->wake, 50);
        sys_wakeClear(self->wake);
        if (self->conn) {
            if (PQconsumeInput(self->conn) == 0)
                disconnect();
            else
                handleNotifies();
        }
    }
}

u64 queue(pg_kind kind, u32 uid, const u8* record)
{
    request q{kind, 0, uid, {}, nowMs(), 0};
    if (record)
        std::memcpy(q.record, record, USER_RECORD_SIZE);
    {
        std::lock_guard<std::mutex> g(lock);
        q.ticket = nextTicket++;
        requests[laneOf(q)].push_back(q);
    }
    sys_wakeSignal(lanes[laneOf(q)].wake);
    return q.ticket;
}

// ---- the local journal, replayed into the database at start-up ----

// Beside the journal: the name this directory's server had in the leases,
// and when (wall-clock microseconds) it started.
constexpr const char* SERVER_FILE = "server.journal.server";

PGresult* exec(PGconn* c, const char* sql, int n, const char* const* v, const int* len, const int* fmt)
{
    return PQexecParams(c, sql, n, nullptr, v, len, fmt, 0);
}

// Each account's latest image in the journal, written where the database
// row is still this server's: its lease is the one the last server here
// held (nobody logged in elsewhere since), or, with no lease of that server,
// the row has not changed since that server started and no other server
// holds it. Anything else is newer than the journal, or may be: refused
// and reported. The leases the last server held are let go.
void replayJournal(PGconn* c)
{
    std::ifstream in(SERVER_FILE);
    std::string oldId;
    unsigned long long oldStart = 0;
    if (!(in >> oldId >> oldStart))
        return;  // a journal from before the database: set aside, as it is
    in.close();
    u64 dbSize = 0;
    u32 dbCrc = 0;
    journal_fileChecksum("server.db", &dbSize, &dbCrc);
    journal_scan scan = journal_scanFile(JOURNAL_PATH, dbSize, dbCrc);
    if (!scan.valid || !scan.belongs) {
        sys_printError("Store:Error - The journal of this directory was not replayed into the database: %s\n",
                       scan.problem.empty() ? "it could not be read" : scan.problem.c_str());
        return;
    }
    PQclear(PQexec(c, "BEGIN"));
    const std::string now = std::to_string(wallMicros());
    int applied = 0, already = 0, refused = 0;
    bool good = true;
    for (const journal_image& im : scan.images) {
        const std::string uid = std::to_string(im.uid), key = pgs_nameKey(im.record);
        const char* v[] = {uid.c_str(), oldId.c_str()};
        PGresult* row = exec(c,
                             "SELECT record, lease_server = $2 AS ours, EXISTS (SELECT 1 FROM tarnwick_servers AS s "
                             "WHERE s.server = a.lease_server AND s.server <> $2 AND s.until >= now()) AS held, "
                             "writer IS NOT DISTINCT FROM $2 AS before FROM tarnwick_accounts AS a WHERE uid = $1::int8 FOR UPDATE",
                             2, v, nullptr, nullptr);
        if (PQresultStatus(row) != PGRES_TUPLES_OK) {
            PQclear(row);
            good = false;
            break;
        }
        const char* why = nullptr;
        u8 there[USER_RECORD_SIZE] = {};
        bool renamed = false;
        if (PQntuples(row) != 1)
            why = "the database has no such account";
        else {
            copyRecord(row, 0, 0, there);
            renamed = std::memcmp(there + 2, im.record + 2, 16) != 0;
            const bool ours = PQgetvalue(row, 0, 1)[0] == 't', held = PQgetvalue(row, 0, 2)[0] == 't',
                       before = PQgetvalue(row, 0, 3)[0] == 't';
            if (std::memcmp(there, im.record, USER_RECORD_SIZE) == 0)
                why = "";
            else if (!ours && held)
                why = "another server holds the account";
            else if (!ours && !before)
                why = "another server changed the account since";
        }
        PQclear(row);
        if (!why && renamed && !key.empty()) {
            const char* kv[] = {key.data(), uid.c_str()};
            const int kl[] = {int(key.size()), 0}, kf[] = {1, 0};
            PGresult* t = exec(c, "SELECT 1 FROM tarnwick_accounts WHERE name = $1::bytea AND uid <> $2::int8", 2, kv,
                               kl, kf);
            if (PQresultStatus(t) == PGRES_TUPLES_OK && PQntuples(t) > 0)
                why = "its name is another account's there";
            PQclear(t);
        }
        if (why && !*why) {
            ++already;
            continue;
        }
        if (why) {
            ++refused;
            sys_printError("Store:Error - The journal's change of uid %u was not applied to the database: %s\n",
                           im.uid, why);
            continue;
        }
        const std::string setName = renamed ? "1" : "0";
        const char* uv[] = {uid.c_str(), reinterpret_cast<const char*>(im.record), now.c_str(), key.data(),
                            setName.c_str(), serverId.c_str()};
        const int ul[] = {0, USER_RECORD_SIZE, 0, int(key.size()), 0, 0}, uf[] = {0, 1, 0, 1, 0, 0};
        PGresult* u = exec(c,
                           "UPDATE tarnwick_accounts SET record = $2::bytea, changed = $3::int8, writer = $6, "
                           "name = CASE WHEN $5::int8 = 1 THEN NULLIF($4::bytea, ''::bytea) ELSE name END "
                           "WHERE uid = $1::int8",
                           6, uv, ul, uf);
        good = PQresultStatus(u) == PGRES_COMMAND_OK;
        PQclear(u);
        if (!good)
            break;
        ++applied;
    }
    if (good) {
        const char* v[] = {oldId.c_str()};
        PGresult* r = exec(c, "UPDATE tarnwick_accounts SET lease_server = NULL, lease_until = NULL WHERE lease_server = $1",
                           1, v, nullptr, nullptr);
        good = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    PGresult* end = PQexec(c, good ? "COMMIT" : "ROLLBACK");
    good = good && PQresultStatus(end) == PGRES_COMMAND_OK;
    PQclear(end);
    if (!good) {
        sys_printError("Store:Error - The journal of this directory could not be replayed into the database: %s",
                       PQerrorMessage(c));
        return;
    }
    sys_printError("Store: the journal of this directory replayed into the database: %d changes applied, %d "
                   "there already, %d refused\n", applied, already, refused);
}

}  // namespace

bool pg_available() { return true; }
std::string pg_changesStatement() { return changesSql(); }

bool pg_checkUri(const std::string& text, std::string& why)
{
    if (text.rfind("postgresql://", 0) != 0 && text.rfind("postgres://", 0) != 0) {
        why = "not a postgresql:// URI";
        return false;
    }
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
    if (!opts) {
        why = err ? err : "not a connection URI libpq reads";
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        if (err)
            PQfreemem(err);
        return false;
    }
    bool password = false;
    for (PQconninfoOption* o = opts; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    PQconninfoFree(opts);
    if (password) {
        why = "the URI carries a password, which the command line shows to every user of the machine: put it "
              "in ~/.pgpass (or PGPASSFILE), a service file (PGSERVICEFILE) or PGPASSWORD instead";
        return false;
    }
    return true;
}

bool pg_open(const std::string& text, int wakeFd)
{
    uri = text;
    netWake = wakeFd;
    std::string problem;
    pg_conn* c = pgs_connect(uri, problem);
    if (!c) {
        sys_printError("Store:Error - Could not connect to the database: %s\n", problem.c_str());
        return false;
    }
    bool created = false;
    if (!pgs_ensureSchema(c, &created, problem)) {
        sys_printError("Store:Error - %s\n", problem.c_str());
        pgs_close(c);
        return false;
    }
    if (created)
        sys_printError("Store: created the accounts schema (version %d) in the database\n", PG_SCHEMA_VERSION);
    // A journal this directory's last server wrote on the database holds
    // the changes that may not have reached it: replayed under the fence
    // before the accounts are read. Either way it is then set aside and the
    // journal starts afresh.
    // This server's name in the leases: fresh for each process, so that a
    // restarted server never takes its old leases for its own.
    u8 r[8] = {};
    sys_random(r, sizeof r);
    serverId = "server-" + pgs_hex(r, sizeof r).substr(2);
    std::error_code ec;
    if (std::filesystem::exists(JOURNAL_PATH, ec))
        replayJournal(c);
    u64 start = sys_micros();
    bool good = pgs_readAll(
        c,
        [](u32 uid, const u8* rec, u64 gen) {
            user* u = nullptr;
            while (user_total <= uid) {
                u = user_add(nullptr);
                if (!u)
                    return false;
                if (u->uid < uid)
                    user_indexName(u);  // a uid never registered: an empty record
            }
            user_decodeRecord(u, rec + 1, USER_RECORD_SIZE - 1);
            u->flags &= u8(~USER_ONLINE);
            user_indexName(u);
            setGen(uid, gen);
            return true;
        },
        problem);
    if (!good) {
        pgs_close(c);
        sys_printError("Store:Error - Could not read the accounts from the database: %s\n", problem.c_str());
        return false;
    }
    pgs_close(c);
    sys_printError("Store: %u accounts read from the database in %llu ms\n", user_total,
                   static_cast<unsigned long long>((sys_micros() - start) / 1000));
    if (std::filesystem::exists(JOURNAL_PATH, ec)) {
        const std::string aside = journal_freeName(JOURNAL_PATH, ".before-database-" + journal_stamp());
        std::filesystem::rename(JOURNAL_PATH, aside, ec);
        sys_printError("Store: the journal of this directory was set aside as %s (the database holds the "
                       "accounts)\n", aside.c_str());
    }
    {
        std::ofstream f(SERVER_FILE, std::ios::trunc);
        f << serverId << ' ' << wallMicros() << '\n';
        if (!f.flush())
            sys_printError("Store:Error - Could not write %s: a journal left by this server will not be replayed "
                           "into the database\n", SERVER_FILE);
    }
    static const char* const names[] = {"store-pg", "store-pg-1", "store-pg-2", "store-pg-3", "store-pg-4",
                                        "store-pg-5", "store-pg-6", "store-pg-7"};
    static_assert(LANES <= sizeof names / sizeof names[0]);
    for (std::size_t i = 0; i < LANES; ++i) {
        lanes[i].index = i;
        lanes[i].wake = sys_wakeOpen();
        lanes[i].reconnectAt = 0;  // the others connect on their own thread
        if (!lanes[i].thread)
            lanes[i].thread = new worker;  // outlives a thread stuck in I/O at exit
    }
    stopping.store(false);
    self = &lanes[0];
    if (!connect()) {
        sys_printError("Store:Error - Could not connect to the database a second time\n");
        return false;
    }
    enabled.store(true);
    for (lane& l : lanes) {
        try {
            worker_start(*l.thread, names[l.index]);
        } catch (const std::system_error&) {
            sys_printError("Store:Error - Could not start the database's thread %s\n", names[l.index]);
            pg_close();
            return false;
        }
        worker_post(*l.thread, [&l] { workerMain(l); });
    }
    return true;
}

bool pg_enabled() { return enabled.load(); }

void pg_close()
{
    if (!enabled.load())
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [uid, gen] : leased)
            releases.insert(uid);
        leased.clear();
    }
    stopping.store(true);
    for (lane& l : lanes)
        sys_wakeSignal(l.wake);
    // The last rounds give up within ROUND_GIVE_UP_MS; a thread still stuck
    // past that keeps its connection (the process is ending).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ROUND_GIVE_UP_MS + 5000);
    for (lane& l : lanes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!worker_stop(*l.thread, int(std::max<long long>(left.count(), 1))))
            continue;
        if (l.conn)
            PQfinish(l.conn);
        l.conn = nullptr;
    }
    enabled.store(false);
}

void pg_mark(const user* u)
{
    if (!enabled.load())
        return;
    if (pge_markStaysLocal(u->uid))
        return;  // an edit of an account held elsewhere (its fields go instead), or the database's own change
    u8 rec[USER_RECORD_SIZE];
    user_encodeRecord(u, rec);
    const u64 now = nowMs(), wall = wallMicros();
    std::lock_guard<std::mutex> g(lock);
    // The login's own change went with its lease. The database's record
    // keeps the tick of that round as `lastTime`, a moment before the
    // accept's own.
    if (auto w = loginWritten.find(u->uid); w != loginWritten.end()) {
        const bool same = std::memcmp(rec, w->second.data(), 34) == 0 &&
                          std::memcmp(rec + 38, w->second.data() + 38, USER_RECORD_SIZE - 38) == 0;
        loginWritten.erase(w);
        if (same && changes.count(u->uid) == 0)
            return;
    }
    auto [it, fresh] = changes.try_emplace(u->uid);
    std::memcpy(it->second.record, rec, USER_RECORD_SIZE);
    it->second.changed = wall;
    it->second.seen = pg_editSeen(u->uid);
    it->second.gen = genOf(u->uid);
    if (fresh)
        it->second.markedAt = now;
}

bool pg_keepsNewer(u32 uid)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = changes.find(uid);
    if (it == changes.end())
        return false;
    if (it->second.gen == genOf(uid))
        return true;  // made under the generation the database still has: newer than its record
    changes.erase(it);  // another server held the account since: the fence would refuse it
    return false;
}

void pg_release(u32 uid)
{
    if (!enabled.load())
        return;
    std::lock_guard<std::mutex> g(lock);
    loginWritten.erase(uid);
    if (leased.erase(uid))
        releases.insert(uid);
}

bool pg_holdsLease(u32 uid)
{
    std::lock_guard<std::mutex> g(lock);
    return leased.count(uid) && nowMs() < leasesGoodUntil;
}

bool pg_takesLogins()
{
    if (!reachable.load())
        return false;
    std::lock_guard<std::mutex> g(lock);
    return leased.empty() || nowMs() < leasesGoodUntil;
}

u64 pg_register(const u8 record[81]) { return queue(PG_REGISTER, USER_NONE, record); }
u64 pg_login(u32 uid, u32 ip, const u8 digest[8])
{
    u8 who[USER_RECORD_SIZE] = {};
    le32_write(who, ip);
    std::memcpy(who + 4, digest, 8);
    return queue(PG_LOGIN, uid, who);
}
u64 pg_lookup(const u8 name[16])
{
    u8 rec[USER_RECORD_SIZE] = {USER_RECORD_MARKER};
    std::memcpy(rec + 2, name, 16);
    return queue(PG_LOOKUP, USER_NONE, rec);
}

void pg_take(std::vector<pg_answer>& out)
{
    std::lock_guard<std::mutex> g(lock);
    out.swap(answers);
    answers.clear();
}

pg_figures pg_figuresNow()
{
    pg_figures f;
    f.enabled = enabled.load();
    if (!f.enabled)
        return f;
    const u64 now = nowMs();
    u64 since = 0;  // the oldest round still waiting
    for (const lane& l : lanes) {
        const u64 t = l.roundSince.load();
        if (t && (!since || t < since))
            since = t;
    }
    f.reachable = reachable.load() && (since == 0 || now < since + 2000);
    f.written = written.load();
    f.fenced = fenced.load();
    f.registrations = registrations.load();
    f.logins = logins.load();
    f.server = serverId;
    std::lock_guard<std::mutex> g(lock);
    f.leases = leased.size();
    // A change in a round not yet answered is not in the database either.
    f.pendingChanges = changes.size();
    u64 oldest = now;
    for (const lane& l : lanes) {
        f.pendingChanges += l.inFlightChanges.load();
        if (const u64 o = l.inFlightOldest.load())
            oldest = std::min(oldest, o);
    }
    for (const auto& [uid, c] : changes)
        oldest = std::min(oldest, c.markedAt);
    if (since && !changes.empty())
        oldest = std::min(oldest, since);
    f.oldestPendingMs = now - oldest;
    return f;
}

void pg_setLease(u32 lease, u32 renew)
{
    leaseMs = lease;
    renewMs = renew;
}
