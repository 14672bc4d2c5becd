// Deferred replies for the PostgreSQL store (see deferred.h).
#include "net/deferred.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "accounts/digest.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/output.h"
#include "net/loop.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/pg.h"
#include "world/frequency.h"

namespace {

struct parked {
    pg_kind kind;
    net_request rq;
    sys_addr from;
};
std::unordered_map<u64, parked> waiting;
std::unordered_map<u32, u64> loginOf;  // uid -> the ticket of its parked login

void replyTo(const parked& p, u32 type)
{
    net_replyAddr = p.from;
    metrics_reply(type);
    game_packetHeader(p.rq.tag, p.rq.stamp, NET_NO_USER, type);
    net_send(server, net_packet, net_packetOffset, p.from);
}

// The record of `uid` as the database holds it, into the registry: a new
// account (with empty records for uids below it not heard of yet), or the
// fresh state of one held. Never for a user online here, nor from a read
// older than one taken in already (`older`).
user* learn(u32 uid, const u8 rec[81], bool older)
{
    user* u = user_find(uid);
    if (u && older)
        return u;
    if (u && !(u->flags & USER_ONLINE) && pg_keepsNewer(uid))
        return u;  // a change of this server's, newer than the record, still waits: the copy here stays
    if (!u) {
        while (user_total <= uid) {
            u = user_add(nullptr);
            if (!u)
                return nullptr;
            if (u->uid < uid)
                user_indexName(u);
        }
        user_decodeRecord(u, rec + 1, USER_RECORD_SIZE - 1);
        u->flags &= u8(~USER_ONLINE);
        user_indexName(u);
    } else if (!(u->flags & USER_ONLINE)) {
        user fresh = *u;
        user_decodeRecord(&fresh, rec + 1, USER_RECORD_SIZE - 1);
        if (std::memcmp(fresh.name, u->name, 16) != 0)
            user_setName(u, fresh.name);
        std::memcpy(fresh.name, u->name, 16);
        fresh.flags &= u8(~USER_ONLINE);
        *u = fresh;
    } else {
        return u;
    }
    pg_markLocal(uid);  // the database has it already
    journal_mark(u);    // the local copy (server.db, the journal)
    return u;
}

// An edit made on another server (or this server's own edit whose rename
// the database refused) goes into the account here as the console would
// make it (a ban logs the player out, a new map moves them). The database
// has it already: only the holder writes the record again, to say it has
// taken the edit in; any other server's copy changes here alone, and a
// change of its own still waiting for the database keeps the edit there.
void takeEdit(const pg_edited& e)
{
    user* u = user_find(e.uid);
    if (!u || (!e.nameRefused && e.seq <= pg_editSeen(e.uid)))
        return;  // unknown here, or taken in already
    const bool online = u->flags & USER_ONLINE;
    u8 rec[USER_RECORD_SIZE];
    user_encodeRecord(u, rec);
    pg_overlayFields(rec, e.record, e.nameRefused ? PG_FIELD_NAME : e.fields);
    user fresh = *u;
    user_decodeRecord(&fresh, rec + 1, USER_RECORD_SIZE - 1);
    if (std::memcmp(fresh.name, u->name, 16) != 0)
        user_setName(u, fresh.name);
    if (fresh.map != u->map) {
        map_removeUser(u->map, u);
        map_addUser(fresh.map, u);
        u->map = fresh.map;
    }
    u->flags = u8(fresh.flags | (online ? USER_ONLINE : 0));
    std::memcpy(u->passHash, fresh.passHash, 8);
    u->state = fresh.state;
    u->exp = fresh.exp;
    u->seq = fresh.seq;
    if (!e.nameRefused)
        pg_editTaken(e.uid, e.seq);  // before the mark: the record written has taken it in
    if (!online)
        pg_markLocal(e.uid);
    journal_mark(u);
    if (online && (u->flags & USER_BANNED)) {
        if (event_enabled())
            event_note("ban %s: logged out (banned on another server)", event_userText(u).c_str());
        user_leave(u);
    }
}

bool repeatedRegistration(const parked& p, const u8 rec[81])
{
    return le32_read(rec + 38) == p.rq.stamp && le32_read(rec + 26) == sys_addrIp(p.from);
}

void answerRegister(const parked& p, const pg_answer& a)
{
    if (a.status == PG_DOWN)
        return;  // no answer, as a request lost on the way: the client asks again
    user* u = learn(a.uid, a.record, a.older);
    if (a.status == PG_OK) {
        if (u && event_enabled())
            event_note("register %s from %s", event_userText(u).c_str(),
                       event_addrText(sys_addrIp(p.from), sys_addrPort(p.from)).c_str());
        return replyTo(p, TYPE_REGISTERED);
    }
    replyTo(p, repeatedRegistration(p, a.record) ? TYPE_REGISTERED : TYPE_NAMETAKEN);
}

// The lease is this server's: the account as the database holds it (its
// latest state, perhaps from another world) is checked once more and logged in.
void answerLogin(const parked& p, const pg_answer& a)
{
    if (a.status != PG_OK)
        return;  // online elsewhere and not let go, or no database: no answer
    user* u = user_find(a.uid);
    if (!u)
        return;
    learn(a.uid, a.record, a.older);
    u8 digest[8];
    util_digest(digest, p.rq.password);
    if (std::memcmp(digest, u->passHash, 8) != 0 || (u->flags & USER_BANNED)) {
        pg_release(u->uid);
        return replyTo(p, (u->flags & USER_BANNED) && std::memcmp(digest, u->passHash, 8) == 0 ? TYPE_BANNED
                                                                                                  : TYPE_WRONGPASSWORD);
    }
    net_replyAddr = p.from;
    net_loginAccept(u, p.rq, p.from);
}

void answerLookup(const parked& p, const pg_answer& a)
{
    if (a.status == PG_DOWN)
        return;
    if (a.status != PG_OK)
        return replyTo(p, TYPE_NOSUCHUSER);
    learn(a.uid, a.record, a.older);
    net_replyAddr = p.from;
    if (user_findByName(p.rq.name))
        net_login(p.rq, p.from);
    else
        replyTo(p, TYPE_NOSUCHUSER);
}

void park(u64 ticket, pg_kind kind, const net_request& rq, const sys_addr& from)
{
    waiting[ticket] = parked{kind, rq, from};
}

}  // namespace

void net_deferRegister(const net_request& rq, const sys_addr& from)
{
    user u{};
    std::memcpy(u.name, rq.name, 16);
    util_digest(u.passHash, rq.password);
    u.ip = sys_addrIp(from);
    u.lastTime = u.createTime = sys_tick();
    u.regStamp = rq.stamp;
    u.fashion = rq.fashion;
    u.x = u.y = 3.0f;
    u8 rec[USER_RECORD_SIZE];
    user_encodeRecord(&u, rec);
    park(pg_register(rec), PG_REGISTER, rq, from);
}

void net_deferLogin(user* u, const net_request& rq, const sys_addr& from)
{
    if (!pg_takesLogins())
        return;  // cut off from the database: no new logins that need it
    // A login asked again while the first waits: one lease, and the answer
    // goes to the latest request (one session, one token).
    auto it = loginOf.find(u->uid);
    if (it != loginOf.end() && waiting.count(it->second)) {
        waiting[it->second] = parked{PG_LOGIN, rq, from};
        return;
    }
    u8 digest[8];
    util_digest(digest, rq.password);
    const u64 ticket = pg_login(u->uid, sys_addrIp(from), digest);
    park(ticket, PG_LOGIN, rq, from);
    loginOf[u->uid] = ticket;
}

void net_deferLookup(const net_request& rq, const sys_addr& from)
{
    if (!pg_takesLogins())
        return replyTo(parked{PG_LOOKUP, rq, from}, TYPE_NOSUCHUSER);
    park(pg_lookup(rq.name), PG_LOOKUP, rq, from);
}

void net_deferredDrain()
{
    world_assertOwner();
    static std::vector<pg_answer> answers;
    pg_take(answers);
    for (const pg_answer& a : answers) {
        if (a.kind == PG_ACCOUNT) {
            learn(a.uid, a.record, a.older);
            continue;
        }
        if (a.kind == PG_KICK) {
            user* u = user_find(a.uid);
            if (u && (u->flags & USER_ONLINE)) {
                if (event_enabled())
                    event_note("logout %s: the account is wanted on another server", event_userText(u).c_str());
                user_leave(u);
            }
            continue;
        }
        if (a.kind == PG_NAME) {
            // A rename the database refused: the account takes back the name
            // it keeps there, here and in the local copy.
            user* u = user_find(a.uid);
            if (u && std::memcmp(u->name, a.record + 2, 16) != 0) {
                user_setName(u, a.record + 2);
                journal_mark(u);
            }
            continue;
        }
        if (a.kind == PG_LEASES_LOST) {
            sys_printError("Store:Error - The database has not answered for longer than the leases last: every "
                           "player online was logged out\n");
            for (user* u : user_onlineList())
                user_leave(u);
            continue;
        }
        auto it = waiting.find(a.ticket);
        if (it == waiting.end())
            continue;
        const parked p = it->second;
        waiting.erase(it);
        if (a.kind == PG_LOGIN)
            loginOf.erase(a.uid);
        switch (a.kind) {
        case PG_REGISTER: answerRegister(p, a); break;
        case PG_LOGIN: answerLogin(p, a); break;
        case PG_LOOKUP: answerLookup(p, a); break;
        default: break;
        }
    }
    answers.clear();
    static std::vector<pg_edited> edits;
    pg_takeEdits(edits);
    for (const pg_edited& e : edits)
        takeEdit(e);
    edits.clear();
}

std::size_t net_deferredCount() { return waiting.size(); }
