// Console and admin edits of accounts this server does not hold. The rule:
// an edit is the fields it changed (flags, name, password, map, state, exp,
// seq), laid over the row as the database holds it, whoever holds the
// account and whatever generation it has: the later edit to reach the
// database wins, and the play state another server wrote stays. The row
// keeps which fields carry edits (`edit_fields`) and how many edits it took
// (`edit_seq`); a NOTIFY tells the holder, which takes the fields into its
// player. Until its copy has taken edit N, every whole record the holder
// writes has those fields laid back from the row, so no edit is undone by a
// session writing the same account; its first write that has taken the
// latest edit clears them, and so does a login (it reads the row, edits in).
#include "store/pg_edit.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "accounts/user.h"
#include "core/output.h"
#include "platform/wake.h"
#include "store/database.h"
#include "store/pg.h"
#include "store/pg_schema.h"
#include "store/store_testing.h"

namespace {

struct field {
    u32 bit;
    int offset, length;  // in the 81-byte record
};
constexpr field FIELDS[] = {
    {PG_FIELD_FLAGS, 1, 1}, {PG_FIELD_NAME, 2, 16}, {PG_FIELD_PASS, 18, 8}, {PG_FIELD_MAP, 61, 4},
    {PG_FIELD_STATE, 73, 2}, {PG_FIELD_EXP, 75, 4}, {PG_FIELD_SEQ, 79, 2},
};

struct edit {
    u32 fields = 0;
    u64 changed = 0;  // wall-clock microseconds
    u8 record[USER_RECORD_SIZE];
};

// Shared by the network thread and the worker, under `lock`.
std::mutex lock;
std::unordered_map<u32, edit> queued;  // one per account, later edits laid over earlier
std::vector<pg_edited> results;

// The network thread's own.
u32 markSkipped = USER_NONE;  // the uid whose next mark writes nothing to the database
std::unordered_map<u32, u64> seen;  // uid -> the edits its copy here has taken in

// The worker's own: what the round in flight holds.
std::vector<u32> heard, heardSent;
std::vector<std::pair<u32, edit>> sending;
bool polling = false;
enum pgeStmt : u8 { E_EDIT, E_NOTIFY, E_FETCH };
std::vector<pgeStmt> stmts;

u64 wallMicros()
{
    return u64(std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
}

std::string intArray(const std::vector<u64>& v)
{
    std::string s = "{";
    for (std::size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s + "}";
}

void copyRecord(PGresult* res, int row, int col, u8* out)
{
    if (!pgs_unhex(PQgetvalue(res, row, col), std::size_t(PQgetlength(res, row, col)), out, USER_RECORD_SIZE))
        std::memset(out, 0, USER_RECORD_SIZE);
}

// A rename the edit carries is refused where another account holds the
// name in the database (or a lower uid of the same batch wants it): the
// other fields still apply.
std::string editSql()
{
    const std::string applied = "(CASE WHEN f.taken THEN f.fields & ~" + std::to_string(PG_FIELD_NAME) +
                                " ELSE f.fields END)";
    const std::string name = std::to_string(PG_FIELD_NAME);
    return "WITH e AS (SELECT t.uid, t.fields, t.changed, r.rec, "
           "CASE WHEN t.len = 0 THEN NULL ELSE substring(r.rec, 3, t.len::INT) END AS key "
           "FROM unnest($1::int8[], $3::int8[], $4::int8[], $5::int8[]) WITH ORDINALITY AS t(uid, fields, changed, "
           "len, i) "
           "CROSS JOIN LATERAL (SELECT substring($2::bytea, ((t.i - 1) * 81 + 1)::INT, 81) AS rec) AS r), "
           "w AS (SELECT e.key, min(e.uid) AS first FROM e WHERE (e.fields & " + name + ") <> 0 AND e.key IS NOT NULL "
           "GROUP BY e.key), "
           "f AS (SELECT e.*, (e.fields & " + name + ") <> 0 AND e.key IS NOT NULL AND ("
           "EXISTS (SELECT 1 FROM tarnwick_accounts AS b WHERE b.name = e.key AND b.uid <> e.uid) OR "
           "w.first < e.uid) AS taken FROM e LEFT JOIN w ON w.key = e.key) "
           "UPDATE tarnwick_accounts AS a SET record = " + pge_merge("f.rec", "a.record", applied.c_str()) + ", "
           "name = CASE WHEN (" + applied + " & " + name + ") <> 0 THEN f.key ELSE a.name END, "
           "edit_fields = a.edit_fields | " + applied + ", edit_seq = a.edit_seq + 1, "
           "changed = f.changed, writer = $6 "
           "FROM f WHERE a.uid = f.uid RETURNING a.uid, f.taken, a.record, a.edit_fields, a.edit_seq";
}
const char* const SQL_EDIT_NOTIFY =
    "SELECT pg_notify('tarnwick', 'e ' || t.uid::TEXT || ' ' || $2) FROM unnest($1::int8[]) AS t(uid)";
// The rows heard of, and with a poll those this server holds that carry
// edits.
const char* const SQL_EDIT_FETCH =
    "SELECT uid, record, edit_fields, edit_seq FROM tarnwick_accounts "
    "WHERE uid = ANY($1::int8[]) OR ($3::int8 = 1 AND lease_server = $2 AND edit_fields <> 0)";

void postResult(const pg_edited& e)
{
    std::lock_guard<std::mutex> g(lock);
    results.push_back(e);
}

}  // namespace

std::string pg_editsStatement() { return editSql(); }

std::string pge_merge(const char* edited, const char* base, const char* fields)
{
    std::string out;
    int at = 0;
    auto piece = [&](const char* from, int offset, int length) {
        if (!out.empty())
            out += " || ";
        out += "substring(" + std::string(from) + ", " + std::to_string(offset + 1) + ", " + std::to_string(length) +
               ")";
    };
    // The flags byte: whole with PG_FIELD_FLAGS, else bit by bit, each
    // edited bit from `edited` and the others from `base`.
    const std::string mask = "((CASE WHEN (" + std::string(fields) + " & " + std::to_string(PG_FIELD_BANNED) +
                             ") <> 0 THEN " + std::to_string(USER_BANNED) + " ELSE 0 END) | (CASE WHEN (" + fields +
                             " & " + std::to_string(PG_FIELD_FROZEN) + ") <> 0 THEN " + std::to_string(USER_FROZEN) +
                             " ELSE 0 END))";
    const std::string bits = "set_byte(substring(" + std::string(base) + ", 2, 1), 0, ((get_byte(" + base +
                             ", 1) & (~" + mask + ")) | (get_byte(" + edited + ", 1) & " + mask + ")))";
    for (const field& f : FIELDS) {
        if (f.offset > at)
            piece(base, at, f.offset - at);
        out += out.empty() ? "" : " || ";
        if (f.bit == PG_FIELD_FLAGS) {
            out += "CASE WHEN (" + std::string(fields) + " & " + std::to_string(f.bit) + ") <> 0 THEN substring(" +
                   edited + ", 2, 1) ELSE " + bits + " END";
            at = f.offset + f.length;
            continue;
        }
        out += "CASE WHEN (" + std::string(fields) + " & " + std::to_string(f.bit) + ") <> 0 THEN substring(" +
               edited + ", " + std::to_string(f.offset + 1) + ", " + std::to_string(f.length) + ") ELSE substring(" +
               base + ", " + std::to_string(f.offset + 1) + ", " + std::to_string(f.length) + ") END";
        at = f.offset + f.length;
    }
    if (at < USER_RECORD_SIZE)
        piece(base, at, USER_RECORD_SIZE - at);
    return "(" + out + ")";
}

void pg_overlayFields(u8* record, const u8* from, u32 fields)
{
    for (const field& f : FIELDS)
        if (fields & f.bit)
            std::memcpy(record + f.offset, from + f.offset, std::size_t(f.length));
    const u8 mask = u8(((fields & PG_FIELD_BANNED) ? USER_BANNED : 0) | ((fields & PG_FIELD_FROZEN) ? USER_FROZEN : 0));
    if (mask && !(fields & PG_FIELD_FLAGS))
        record[1] = u8((record[1] & ~mask) | (from[1] & mask));
}

void pg_edit(const user* u, u32 fields)
{
    if (!pg_enabled() || !fields || pg_holdsLease(u->uid))
        return;
    u8 rec[USER_RECORD_SIZE];
    user_encodeRecord(u, rec);
    {
        std::lock_guard<std::mutex> g(lock);
        edit& e = queued[u->uid];
        if (!e.fields)
            std::memcpy(e.record, rec, USER_RECORD_SIZE);
        pg_overlayFields(e.record, rec, fields);
        e.fields |= fields;
        e.changed = wallMicros();
    }
    markSkipped = u->uid;
}

void pg_markLocal(u32 uid) { markSkipped = uid; }

bool pge_markStaysLocal(u32 uid)
{
    if (markSkipped != uid)
        return false;
    markSkipped = USER_NONE;
    return true;
}

void pg_takeEdits(std::vector<pg_edited>& out)
{
    out.clear();
    std::lock_guard<std::mutex> g(lock);
    out.swap(results);
}

void pg_editTaken(u32 uid, u64 seq)
{
    u64& s = seen[uid];
    if (seq > s)
        s = seq;
}

u64 pg_editSeen(u32 uid)
{
    auto it = seen.find(uid);
    return it == seen.end() ? 0 : it->second;
}

void pge_heard(u32 uid) { heard.push_back(uid); }

bool pge_hasWork()
{
    if (!heard.empty())
        return true;
    std::lock_guard<std::mutex> g(lock);
    return !queued.empty();
}

void pge_take(bool poll)
{
    {
        std::lock_guard<std::mutex> g(lock);
        sending.assign(queued.begin(), queued.end());
        queued.clear();
    }
    heardSent.swap(heard);
    heard.clear();
    polling = poll;
}

int pge_send(PGconn* c, const std::string& server, bool notify)
{
    stmts.clear();
    if (!sending.empty()) {
        std::string blob;
        std::vector<u64> uids, fields, changed, lengths;
        for (const auto& [uid, e] : sending) {
            blob.append(reinterpret_cast<const char*>(e.record), USER_RECORD_SIZE);
            uids.push_back(uid);
            fields.push_back(e.fields);
            changed.push_back(e.changed);
            lengths.push_back(pgs_nameKey(e.record).size());
        }
        static const std::string sql = editSql();
        const std::string a = intArray(uids), f = intArray(fields), ch = intArray(changed), l = intArray(lengths);
        const char* v[] = {a.c_str(), blob.data(), f.c_str(), ch.c_str(), l.c_str(), server.c_str()};
        const int len[] = {0, int(blob.size()), 0, 0, 0, 0};
        const int fmt[] = {0, 1, 0, 0, 0, 0};
        PQsendQueryParams(c, sql.c_str(), 6, nullptr, v, len, fmt, 0);
        stmts.push_back(E_EDIT);
        if (notify) {
            const char* nv[] = {a.c_str(), server.c_str()};
            PQsendQueryParams(c, SQL_EDIT_NOTIFY, 2, nullptr, nv, nullptr, nullptr, 0);
            stmts.push_back(E_NOTIFY);
        }
    }
    if (!heardSent.empty() || polling) {
        const std::string a = intArray(std::vector<u64>(heardSent.begin(), heardSent.end())),
                          poll = polling ? "1" : "0";
        const char* v[] = {a.c_str(), server.c_str(), poll.c_str()};
        PQsendQueryParams(c, SQL_EDIT_FETCH, 3, nullptr, v, nullptr, nullptr, 0);
        stmts.push_back(E_FETCH);
    }
    return int(stmts.size());
}

void pge_read(int i, PGresult* res, int netWake)
{
    if (i < 0 || std::size_t(i) >= stmts.size() || stmts[std::size_t(i)] == E_NOTIFY)
        return;
    const bool edits = stmts[std::size_t(i)] == E_EDIT;
    const int fieldsCol = edits ? 3 : 2;
    for (int row = 0; row < PQntuples(res); ++row) {
        pg_edited e{};
        e.uid = u32(std::strtoul(PQgetvalue(res, row, 0), nullptr, 10));
        copyRecord(res, row, edits ? 2 : 1, e.record);
        e.fields = u32(std::strtoul(PQgetvalue(res, row, fieldsCol), nullptr, 10));
        e.seq = std::strtoull(PQgetvalue(res, row, fieldsCol + 1), nullptr, 10);
        if (!edits) {
            postResult(e);
            continue;
        }
        if (PQgetvalue(res, row, 1)[0] != 't')
            continue;  // this server's own edit, in: nothing to tell its network thread
        for (const auto& [uid, ed] : sending)
            if (uid == e.uid) {
                const std::string wanted = pgs_nameKey(ed.record), kept = pgs_nameKey(e.record);
                sys_printError("Store:Error - The database refused the rename of uid %u to '%s': another account "
                               "holds that name there; the account keeps the name '%s'\n",
                               e.uid, wanted.c_str(), kept.c_str());
            }
        e.nameRefused = true;
        postResult(e);
    }
    sys_wakeSignal(netWake);
}

void pge_done(bool good)
{
    if (!good) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& [uid, e] : sending) {
            auto [it, fresh] = queued.try_emplace(uid, e);
            if (!fresh) {  // a later edit of the same account stays on top
                edit later = it->second;
                it->second = e;
                pg_overlayFields(it->second.record, later.record, later.fields);
                it->second.fields |= later.fields;
                it->second.changed = later.changed;
            }
        }
        heard.insert(heard.end(), heardSent.begin(), heardSent.end());
    }
    sending.clear();
    heardSent.clear();
    polling = false;
    stmts.clear();
}
