// The world tick: ten times a second every online user in a frequency gets
// its room's state (item list, chat list, persona list), built here from the
// world and handed to the pass sender.
#pragma once
#include "platform/types.h"

// A pass is due once this many ms have gone by since the last.
constexpr u32 TICK_PERIOD = 100;
// ms without a checked request before a user is logged out.
constexpr u32 IDLE_TIMEOUT = 10000;

// The loop's and the tick's state, one record owned by the network thread
// (net_loopStart resets it whole).
struct tick_state {
    u32 lastPass = 0;      // tick count of the last pass
    i32 passCount = 0;     // passes so far
    u32 lastCost = 0;      // microseconds the last pass took
    u32 mapsVisited = 0;   // maps whose frequencies the last pass visited
    u32 itemDueIn = 0xFFFFFFFFu;  // ms after the last pass until an item changes phase (none)
    bool nobodyOnline = false;    // after the last pass, and no datagram since
};
extern tick_state tick;

// Runs one pass of the world tick with time `now`; checks that the caller
// owns the world.
void tick_pass(u32 now);
