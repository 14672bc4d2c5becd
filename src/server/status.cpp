// Snapshots for the status page and their JSON.
#include "server/status.h"

#include <algorithm>
#include <cstring>

#include "store/store.h"
#include "store/pg.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "server/json.h"
#include "tarnwick_version.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/map.h"
#include "server/server_testing.h"

// Builds what the status page shows in two steps: a status_take function fills plain records from
// the live world, and the matching Json function later turns those records into text. The live
// user and frequency lists are walked only inside world_run jobs, so the helpers that follow their
// pointers rely on being called from one. Two parts skip the records: the store's figures are read
// while the server's JSON is being written, and a map's grid and warps are read straight from the
// map. Player lists rely on an order kept from copy to JSON, grouped by frequency with positions
// rising from 0.
const char* const status_version = TARNWICK_VERSION;

namespace {

// Read while the program's globals are initialised, so uptime counts from the start of the process
// and not from the moment the server begins to serve.
const u64 startMicros = sys_micros();

// Call it inside a job on the world's owner: it reads a live user. The frequency's position is
// passed in because the caller already has it from the list it walks.
status_player playerOf(const user* u, u32 frequency)
{
    status_player p;
    p.uid = u->uid;
    std::memcpy(p.name, u->name, sizeof p.name);
    p.exp = u->exp;
    p.state = u->state;
    p.flags = u->flags;
    p.x = u->x;
    p.y = u->y;
    p.frequency = frequency;
    return p;
}

void mapList(std::string& out, const std::vector<status_mapSummary>& maps)
{
    out += "[";
    for (const status_mapSummary& m : maps) {
        json_next(out);
        out += "{";
        json_field(out, "map", u64(m.map));
        json_field(out, "width", u64(m.width));
        json_field(out, "height", u64(m.height));
        json_field(out, "frequencies", u64(m.frequencies));
        json_field(out, "users", u64(m.users));
        out += "}";
    }
    out += "]";
}

// Writes its own json_next, so callers loop over players without one. `position` adds x and y,
// which the view of one frequency asks for and the list of a whole map leaves out. The raw state
// goes out beside the flag taken from it, so its other bits still reach the reader.
void playerJson(std::string& out, const status_player& p, bool position)
{
    json_next(out);
    out.push_back('{');
    json_field(out, "uid", u64(p.uid));
    json_fieldText(out, "name", p.name, sizeof p.name);
    json_field(out, "exp", i64(p.exp));
    json_field(out, "state", u64(p.state));
    json_field(out, "stunned", (p.state & USER_STATE_HIT) != 0);
    json_field(out, "frozen", (p.flags & USER_FROZEN) != 0);
    json_field(out, "banned", (p.flags & USER_BANNED) != 0);
    if (position) {
        json_field(out, "x", p.x);
        json_field(out, "y", p.y);
    }
    out.push_back('}');
}

// On the world's owner.
status_mapSummary summaryOf(u32 m)
{
    const symMap* map = game_mapAt(m);
    // A number with no map behind it keeps these zeroes, so a range of maps still yields one entry
    // for each number.
    status_mapSummary s{m, 0, 0, 0, 0};
    if (!map)
        return s;
    s.width = map->width;
    s.height = map->height;
    for (const frequency* f = map->frequencyHead; f; f = f->next) {
        ++s.frequencies;
        s.users += f->userCount;
    }
    return s;
}

// The account store, read from its own figures (no lock of the world).
void storeJson(std::string& out)
{
    const pg_figures f = pg_figuresNow();
    json_key(out, "store");
    out += "{";
    json_field(out, "backend", f.enabled ? "postgresql" : "server.db");
    // With server.db as the backend the object holds "backend" alone; a reader must expect the
    // other keys to be absent, not zero.
    if (f.enabled) {
        json_field(out, "reachable", f.reachable);
        json_field(out, "oldestUnwrittenMs", f.oldestPendingMs);
        json_field(out, "unwritten", f.pendingChanges);
        json_field(out, "leases", f.leases);
        json_field(out, "fenced", f.fenced);
    }
    out += "}";
}

}  // namespace

namespace {
void copyServer(status_server& out);
}

// Clearing keeps the vectors' capacity, and the room for the names is reserved here, on the
// caller's thread, so adding them inside the job does not allocate.
void status_takeServer(status_server& out)
{
    out.maps.clear();
    out.lines.clear();
    out.noFrequency.clear();
    out.noFrequency.reserve(STATUS_NO_FREQUENCY_NAMES);
    out.port = server_port;
    out.uptimeSeconds = double(sys_micros() - startMicros) / 1e6;
    world_run([&] { copyServer(out); });
}

namespace {
// On the world's owner.
void copyServer(status_server& out)
{
    out.accounts = user_total;
    out.unsaved = user_isDirty();
    out.online = 0;
    out.inNoFrequency = 0;
    for (const user* u : user_onlineList()) {
        if (!(u->flags & USER_ONLINE))
            continue;
        ++out.online;
        if (u->frequency)
            continue;
        // The count goes up before the test, so it covers everyone while the names stop at the
        // limit: the 33rd player makes it 33 and adds no name.
        if (++out.inNoFrequency <= STATUS_NO_FREQUENCY_NAMES) {
            status_homeless h{u->uid, {}, u->map};
            std::memcpy(h.name, u->name, sizeof h.name);
            out.noFrequency.push_back(h);
        }
    }
    out.frequencies = 0;
    out.mapTotal = server_mapTotal;
    // Only maps that ever had a frequency can have one: the walk costs what
    // the game's own tick pass does, however many maps there are.
    for (u32 m : game_mapsInUse()) {
        const status_mapSummary s = summaryOf(m);
        // Counted before the test for players, so the total includes frequencies that stand empty:
        // a map with 2 empty ones adds 2 here and is not listed.
        out.frequencies += s.frequencies;
        if (s.users > 0)
            out.maps.push_back(s);
    }
    chat_takeRecent(out.lines);
}
}  // namespace

// Takes two jobs, one to count and one to copy, with the allocation between them on the caller's
// thread. The map pointer may be held across both because maps are fixed after start-up; the
// frequency list may change, so the second job walks it afresh.
bool status_takePlayers(u32 map, std::vector<status_player>& out, u32& frequencies)
{
    out.clear();
    frequencies = 0;
    const symMap* m = game_mapAt(map);
    if (!m)
        return false;
    // Room for the players first, so the copy on the loop does not allocate
    // (unless more came meanwhile).
    std::size_t players = world_run([&] {
        std::size_t n = 0;
        for (const frequency* f = m->frequencyHead; f; f = f->next)
            n += f->userCount;
        return n;
    });
    // The extra FREQ_USERS places take players who came in between the two jobs; if still more
    // came, push_back grows the vector inside the job.
    out.reserve(players + FREQ_USERS);
    world_run([&] {
        for (const frequency* f = m->frequencyHead; f; f = f->next, ++frequencies)
            for (const user* u : f->users)
                if (u)
                    out.push_back(playerOf(u, f->position));
    });
    return true;
}

bool status_takeFrequency(u32 map, u32 position, status_frequency& out)
{
    out.players.clear();
    out.items.clear();
    out.map = map;
    out.position = position;
    // The search and the copy share one job, so the frequency found cannot change or go away
    // before its players and items are copied. On false both lists are empty, while map and
    // position still hold what was asked for.
    return world_run([&] {
        const symMap* m = game_mapAt(map);
        if (!m)
            return false;
        const frequency* f = m->frequencyHead;
        while (f && f->position != position)
            f = f->next;
        if (!f)
            return false;
        for (const user* u : f->users)
            if (u)
                out.players.push_back(playerOf(u, position));
        // Inactive slots are left out, so an item's place in the output is not its slot in the
        // frequency.
        for (const item& it : f->items)
            if (it.active)
                out.items.push_back({it.id, it.phase, it.x, it.y, it.owner});
        return true;
    });
}

u32 status_takeMaps(u32 from, u32 count, std::vector<status_mapSummary>& out)
{
    out.clear();
    const u32 total = server_mapTotal;
    // Comparing first keeps total - from from wrapping, and the clipped count keeps the sum within
    // total: from 90, count 50, total 100 gives end 100. A start at or past the total gives an
    // empty range.
    const u32 end = from < total ? from + std::min(count, total - from) : from;
    out.reserve(end - from);
    // The whole range is one job, so `count` decides how long the world's owner is kept busy.
    world_run([&] {
        for (u32 m = from; m < end; ++m)
            out.push_back(summaryOf(m));
    });
    return total;
}

metrics_gauges status_takeGauges()
{
    status_server s;
    status_takeServer(s);
    // Filled by position: the order here must follow the order of the fields in metrics_gauges.
    return {s.online, s.accounts, s.frequencies, s.unsaved, s.uptimeSeconds};
}

std::string status_serverJson(const status_server& s)
{
    std::string out = "{";
    json_field(out, "version", status_version);
    // The cast drops the fraction of a millisecond: 1.2345 seconds goes out as 1234.
    json_field(out, "uptimeMs", u64(s.uptimeSeconds * 1000));
    json_field(out, "port", u64(s.port));
    json_field(out, "accounts", s.accounts);
    json_field(out, "online", s.online);
    json_field(out, "frequencies", s.frequencies);
    json_field(out, "inNoFrequency", s.inNoFrequency);
    json_key(out, "noFrequency");
    out += "[";
    for (const status_homeless& h : s.noFrequency) {
        json_next(out);
        out += "{";
        json_field(out, "uid", u64(h.uid));
        json_fieldText(out, "name", h.name, sizeof h.name);
        json_field(out, "map", u64(h.map));
        out += "}";
    }
    out += "]";
    json_field(out, "unsavedChanges", s.unsaved);
    storeJson(out);
    json_field(out, "mapTotal", u64(s.mapTotal));
    json_key(out, "maps");  // those with players; every map is in /api/maps
    mapList(out, s.maps);
    json_key(out, "lines");
    out += "[";
    for (const chat_line& l : s.lines) {
        json_next(out);
        out += "{";
        json_field(out, "timeMs", l.unixMs);
        json_field(out, "announce", l.announce);
        // An announcement has no sender to show, so it carries only its time, the announce flag
        // and the text.
        if (!l.announce) {
            json_field(out, "uid", u64(l.uid));
            json_fieldText(out, "name", l.name, sizeof l.name);
            json_field(out, "map", u64(l.map));
            json_field(out, "frequency", u64(l.frequency));
        }
        json_fieldText(out, "text", l.text, sizeof l.text);
        out += "}";
    }
    out += "]}";
    return out;
}

std::string status_mapsJson(u32 mapTotal, u32 from, const std::vector<status_mapSummary>& maps)
{
    std::string out = "{";
    json_field(out, "mapTotal", u64(mapTotal));
    json_field(out, "from", u64(from));
    json_key(out, "maps");
    mapList(out, maps);
    out += "}";
    return out;
}

std::string status_playersJson(u32 map, u32 frequencies, const std::vector<status_player>& players)
{
    std::string out = "{";
    json_field(out, "map", u64(map));
    json_key(out, "frequencies");
    out += "[";
    // Players come grouped by frequency, in list order.
    std::size_t at = 0;
    // One pass over both lists: `at` never goes back, so players must be sorted by frequency. With
    // 4, 0 and 2 players in frequencies 0, 1 and 2, `at` stands at 4 after the first, frequency 1
    // gets an empty list, and frequency 2 takes the last two. A player whose position is out of
    // order would stop `at`, and nobody after it would be written.
    for (u32 f = 0; f < frequencies; ++f) {
        json_next(out);
        out += "{";
        json_field(out, "frequency", u64(f));
        json_key(out, "players");
        out += "[";
        for (; at < players.size() && players[at].frequency == f; ++at)
            playerJson(out, players[at], false);
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string status_frequencyJson(const status_frequency& f)
{
    std::string out = "{";
    json_field(out, "map", u64(f.map));
    json_field(out, "frequency", u64(f.position));
    json_key(out, "players");
    out += "[";
    for (const status_player& p : f.players)
        playerJson(out, p, true);
    out += "]";
    json_key(out, "items");
    out += "[";
    for (const status_item& it : f.items) {
        json_next(out);
        out += "{";
        json_field(out, "id", i64(it.id));
        // Any phase other than 1 or 2 is shown as inert.
        json_field(out, "phase", it.phase == 1 ? "lit" : it.phase == 2 ? "burst" : "inert");
        json_field(out, "x", it.x);
        json_field(out, "y", it.y);
        json_field(out, "owner", u64(it.owner));
        out += "}";
    }
    out += "]}";
    return out;
}

std::string status_mapJson(u32 map, std::size_t maxCells)
{
    const symMap* m = game_mapAt(map);
    if (!m)
        return {};
    // Widened before multiplying: 65535 by 65535 is 4294836225, more than a 32-bit int holds.
    const std::size_t total = std::size_t(m->width) * m->height;
    std::string out = "{";
    json_field(out, "map", u64(map));
    json_field(out, "width", u64(m->width));
    json_field(out, "height", u64(m->height));
    json_key(out, "elevation");
    // Tested before the cells are allocated, so an oversized map costs neither the copy nor the
    // base64 text; its size and warps are still sent.
    if (total > maxCells) {
        out += "null";
    } else {
        // Cells a short file left out read as 0.
        std::vector<u8> cells(total, 0);
        // The smaller size bounds the copy both ways: for 100 cells, a grid of 120 bytes gives its
        // first 100, and one of 90 leaves the last 10 at 0.
        std::memcpy(cells.data(), m->grid.data(), std::min(cells.size(), m->grid.size()));
        json_base64(out, cells.data(), cells.size());
    }
    json_key(out, "warps");
    out += "[";
    for (const warp& w : m->warps) {
        if (w.kind != WARP_KIND)
            continue;  // inert records do nothing in the game
        json_next(out);
        out += "{";
        json_field(out, "x", u64(w.tileX));
        json_field(out, "y", u64(w.tileY));
        json_field(out, "targetMap", u64(w.targetMap));
        json_field(out, "targetX", w.targetX);
        json_field(out, "targetY", w.targetY);
        out += "}";
    }
    out += "]}";
    return out;
}
