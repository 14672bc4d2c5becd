// What the status page and its JSON show. The take functions copy from the
// live structures into plain records in a job on the world's owner, and
// nothing else: the JSON is written from the copies on the HTTP threads, so
// the loop never formats or talks to a socket for them.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"
#include "server/metrics_text.h"
#include "world/chat.h"

struct user;

struct status_mapSummary {
    u32 map;
    u16 width, height;
    u32 frequencies;
    u32 users;
};

// Players online yet in no frequency (sent to a map beyond the map total).
constexpr std::size_t STATUS_NO_FREQUENCY_NAMES = 32;  // names listed; the count is whole

struct status_homeless {
    u32 uid;
    u8 name[16];
    u32 map;
};

// Only the maps with players are listed; the rest are counted.
struct status_server {
    u64 accounts, online, frequencies;
    u32 mapTotal;
    u64 inNoFrequency;
    std::vector<status_homeless> noFrequency;  // the first STATUS_NO_FREQUENCY_NAMES
    bool unsaved;
    double uptimeSeconds;
    u16 port;
    std::vector<status_mapSummary> maps;
    std::vector<chat_line> lines;  // recent chat lines, oldest first
};

struct status_player {
    u32 uid;
    u8 name[16];
    i32 exp;
    u16 state;
    u8 flags;
    f32 x, y;
    u32 frequency;  // position of its frequency in the map's list
};

struct status_item {
    i32 id;
    i32 phase;
    f32 x, y;
    u32 owner;
};

struct status_frequency {
    u32 map, position;
    std::vector<status_player> players;
    std::vector<status_item> items;
};

// Each copies in a job on the world's owner. The vectors keep their
// capacity, so a caller that reuses its records does not allocate on the loop.
void status_takeServer(status_server& out);
// The players of every frequency of `map`; false when there is no such map.
bool status_takePlayers(u32 map, std::vector<status_player>& out, u32& frequencies);
// One frequency by its position in the map's list; false when there is none.
bool status_takeFrequency(u32 map, u32 position, status_frequency& out);
// The maps from `from` on, at most `count` of them; returns how many maps
// there are in all.
u32 status_takeMaps(u32 from, u32 count, std::vector<status_mapSummary>& out);
// The gauges of the metrics exposition.
metrics_gauges status_takeGauges();

std::string status_serverJson(const status_server& s);
std::string status_mapsJson(u32 mapTotal, u32 from, const std::vector<status_mapSummary>& maps);
std::string status_playersJson(u32 map, u32 frequencies, const std::vector<status_player>& players);
std::string status_frequencyJson(const status_frequency& f);
// A map's size, elevations (base64, row 0 first; null for a grid of more
// than `maxCells` cells) and warps. Maps are fixed after start-up, so this
// needs no lock. Empty when there is no such map.
std::string status_mapJson(u32 map, std::size_t maxCells);

// The server's version as the page shows it.
extern const char* const status_version;
