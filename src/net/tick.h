// The world tick: ten times a second every online user in a frequency gets
// its room's state (item list, chat list, persona list), built here from the
// world and handed to the pass sender.
#pragma once
#include "platform/types.h"

// A pass is due once this many ms have gone by since the last.
constexpr u32 TICK_PERIOD = 100;
// ms without a checked request before a user is logged out.
constexpr u32 IDLE_TIMEOUT = 10000;

// State of the tick, owned by the network thread.
extern u32 tick_lastPass;     // tick count of the last pass
extern i32 tick_passCount;    // passes so far
extern u32 tick_lastCost;     // microseconds the last pass took
extern u32 tick_mapsVisited;  // maps whose frequencies the last pass visited
extern u32 tick_itemDueIn;    // ms after the last pass until an item changes phase

// Runs one pass of the world tick with time `now`; checks that the caller
// owns the world.
void tick_pass(u32 now);
