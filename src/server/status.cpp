// Snapshots for the status page and their JSON.
#include "server/status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "accounts/database.h"
#include "accounts/user.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "server/config.h"
#include "server/json.h"
#include "tarnwick_version.h"
#include "world/frequency.h"
#include "world/map.h"

const char* const status_version = TARNWICK_VERSION;

namespace {

const u64 startMicros = sys_micros();

// The ring of recent lines, under `cs`.
std::array<status_line, STATUS_RECENT_LINES> recent;
int recentNext = 0;
int recentCount = 0;

u64 unixMillis()
{
    using namespace std::chrono;
    return u64(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

status_line& nextLine()
{
    status_line& l = recent[std::size_t(recentNext)];
    recentNext = (recentNext + 1) % STATUS_RECENT_LINES;
    if (recentCount < STATUS_RECENT_LINES)
        ++recentCount;
    l = status_line{};
    l.unixMs = unixMillis();
    return l;
}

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

void key(std::string& out, const char* name)
{
    out.push_back('"');
    out += name;
    out += "\":";
}

void playerJson(std::string& out, const status_player& p, bool position)
{
    out += "{\"uid\":";
    json_number(out, u64(p.uid));
    out += ",\"name\":";
    json_text(out, p.name, sizeof p.name);
    out += ",\"exp\":";
    json_number(out, i64(p.exp));
    out += ",\"state\":";
    json_number(out, u64(p.state));
    out += ",\"stunned\":";
    out += (p.state & USER_STATE_HIT) ? "true" : "false";
    out += ",\"frozen\":";
    out += (p.flags & USER_FROZEN) ? "true" : "false";
    out += ",\"banned\":";
    out += (p.flags & USER_BANNED) ? "true" : "false";
    if (position) {
        out += ",\"x\":";
        json_number(out, double(p.x));
        out += ",\"y\":";
        json_number(out, double(p.y));
    }
    out.push_back('}');
}

}  // namespace

void status_noteChat(const user* u, const u8 text[48])
{
    status_line& l = nextLine();
    l.uid = u->uid;
    std::memcpy(l.name, u->name, sizeof l.name);
    l.map = u->map;
    l.frequency = u->frequency ? u->frequency->position : 0;
    std::memcpy(l.text, text, sizeof l.text);
    l.text[47] = 0;
}

void status_noteAnnounce(const u8 text[48])
{
    status_line& l = nextLine();
    l.announce = true;
    std::memcpy(l.text, text, sizeof l.text);
    l.text[47] = 0;
}

void status_takeServer(status_server& out)
{
    out.maps.clear();
    out.lines.clear();
    out.port = server_port;
    out.uptimeSeconds = double(sys_micros() - startMicros) / 1e6;
    sys_lockGuard lock(cs);
    out.accounts = user_total;
    out.unsaved = user_isDirty();
    out.online = 0;
    for (const user* u : user_onlineList())
        if (u->flags & USER_ONLINE)
            ++out.online;
    out.frequencies = 0;
    for (u32 m = 0; m < server_mapTotal; ++m) {
        const symMap* map = game_mapAt(m);
        if (!map)
            continue;
        status_mapSummary s{m, map->width, map->height, 0, 0};
        for (const frequency* f = map->frequencyHead; f; f = f->next) {
            ++s.frequencies;
            s.users += f->userCount;
        }
        out.frequencies += s.frequencies;
        out.maps.push_back(s);
    }
    for (int i = 0; i < recentCount; ++i)
        out.lines.push_back(recent[std::size_t((recentNext - recentCount + i + STATUS_RECENT_LINES) % STATUS_RECENT_LINES)]);
}

bool status_takePlayers(u32 map, std::vector<status_player>& out, u32& frequencies)
{
    out.clear();
    frequencies = 0;
    sys_lockGuard lock(cs);
    const symMap* m = game_mapAt(map);
    if (!m)
        return false;
    for (const frequency* f = m->frequencyHead; f; f = f->next, ++frequencies)
        for (const user* u : f->users)
            if (u)
                out.push_back(playerOf(u, f->position));
    return true;
}

bool status_takeFrequency(u32 map, u32 position, status_frequency& out)
{
    out.players.clear();
    out.items.clear();
    out.map = map;
    out.position = position;
    sys_lockGuard lock(cs);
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
    for (const item& it : f->items)
        if (it.active)
            out.items.push_back({it.id, it.phase, it.x, it.y, it.owner});
    return true;
}

metrics_gauges status_takeGauges()
{
    status_server s;
    status_takeServer(s);
    return {s.online, s.accounts, s.frequencies, s.unsaved, s.uptimeSeconds};
}

std::string status_serverJson(const status_server& s)
{
    std::string out = "{";
    key(out, "version");
    json_string(out, status_version);
    out += ",";
    key(out, "uptimeSeconds");
    json_number(out, s.uptimeSeconds);
    out += ",";
    key(out, "port");
    json_number(out, u64(s.port));
    out += ",";
    key(out, "accounts");
    json_number(out, s.accounts);
    out += ",";
    key(out, "online");
    json_number(out, s.online);
    out += ",";
    key(out, "frequencies");
    json_number(out, s.frequencies);
    out += ",";
    key(out, "unsavedChanges");
    out += s.unsaved ? "true" : "false";
    out += ",";
    key(out, "maps");
    out += "[";
    for (std::size_t i = 0; i < s.maps.size(); ++i) {
        const status_mapSummary& m = s.maps[i];
        if (i)
            out += ",";
        out += "{\"map\":";
        json_number(out, u64(m.map));
        out += ",\"width\":";
        json_number(out, u64(m.width));
        out += ",\"height\":";
        json_number(out, u64(m.height));
        out += ",\"frequencies\":";
        json_number(out, u64(m.frequencies));
        out += ",\"users\":";
        json_number(out, u64(m.users));
        out += "}";
    }
    out += "],";
    key(out, "lines");
    out += "[";
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const status_line& l = s.lines[i];
        if (i)
            out += ",";
        out += "{\"time\":";
        json_number(out, double(l.unixMs) / 1e3);
        out += ",\"announce\":";
        out += l.announce ? "true" : "false";
        if (!l.announce) {
            out += ",\"uid\":";
            json_number(out, u64(l.uid));
            out += ",\"name\":";
            json_text(out, l.name, sizeof l.name);
            out += ",\"map\":";
            json_number(out, u64(l.map));
            out += ",\"frequency\":";
            json_number(out, u64(l.frequency));
        }
        out += ",\"text\":";
        json_text(out, l.text, sizeof l.text);
        out += "}";
    }
    out += "]}";
    return out;
}

std::string status_playersJson(u32 map, u32 frequencies, const std::vector<status_player>& players)
{
    std::string out = "{\"map\":";
    json_number(out, u64(map));
    out += ",\"frequencies\":[";
    // Players come grouped by frequency, in list order.
    std::size_t at = 0;
    for (u32 f = 0; f < frequencies; ++f) {
        if (f)
            out += ",";
        out += "{\"frequency\":";
        json_number(out, u64(f));
        out += ",\"players\":[";
        for (bool first = true; at < players.size() && players[at].frequency == f; ++at, first = false) {
            if (!first)
                out += ",";
            playerJson(out, players[at], false);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string status_frequencyJson(const status_frequency& f)
{
    std::string out = "{\"map\":";
    json_number(out, u64(f.map));
    out += ",\"frequency\":";
    json_number(out, u64(f.position));
    out += ",\"players\":[";
    for (std::size_t i = 0; i < f.players.size(); ++i) {
        if (i)
            out += ",";
        playerJson(out, f.players[i], true);
    }
    out += "],\"items\":[";
    for (std::size_t i = 0; i < f.items.size(); ++i) {
        const status_item& it = f.items[i];
        if (i)
            out += ",";
        out += "{\"id\":";
        json_number(out, i64(it.id));
        out += ",\"phase\":";
        out += it.phase == 1 ? "\"lit\"" : it.phase == 2 ? "\"burst\"" : "\"inert\"";
        out += ",\"x\":";
        json_number(out, double(it.x));
        out += ",\"y\":";
        json_number(out, double(it.y));
        out += ",\"owner\":";
        json_number(out, u64(it.owner));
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
    const std::size_t total = std::size_t(m->width) * m->height;
    std::string out = "{\"map\":";
    json_number(out, u64(map));
    out += ",\"width\":";
    json_number(out, u64(m->width));
    out += ",\"height\":";
    json_number(out, u64(m->height));
    out += ",\"elevation\":";
    if (total > maxCells) {
        out += "null";
    } else {
        // Cells a short file left out read as 0.
        std::vector<u8> cells(total, 0);
        std::memcpy(cells.data(), m->grid.data(), std::min(cells.size(), m->grid.size()));
        json_base64(out, cells.data(), cells.size());
    }
    out += ",\"warps\":[";
    bool first = true;
    for (const warp& w : m->warps) {
        if (w.kind != 1)
            continue;  // inert records do nothing in the game
        if (!first)
            out += ",";
        first = false;
        out += "{\"x\":";
        json_number(out, u64(w.tileX));
        out += ",\"y\":";
        json_number(out, u64(w.tileY));
        out += ",\"targetMap\":";
        json_number(out, u64(w.targetMap));
        out += ",\"targetX\":";
        json_number(out, double(w.targetX));
        out += ",\"targetY\":";
        json_number(out, double(w.targetY));
        out += "}";
    }
    out += "]}";
    return out;
}

void status_resetForTest()
{
    recentNext = 0;
    recentCount = 0;
}
