// Frequencies: rooms of up to 8 users of one map, each with a ring of six chat
// messages and 20 item slots. Never freed, never reordered.
#pragma once
#include <array>
#include <cstdio>

#include "platform/types.h"

struct user;

struct item {
    u8 active;
    u32 time;
    i32 id;
    f32 x;
    f32 y;
    i32 phase;   // 1 lit, 2 burst, anything else inert
    u32 owner;
};

constexpr int FREQ_USERS = 8;
constexpr int FREQ_ITEMS = 20;
constexpr int FREQ_CHATS = 6;

struct frequency {
    u8 chatIndex;
    std::array<i32, FREQ_CHATS> chatCid;
    std::array<u32, FREQ_CHATS> chatUid;
    u8 chatText[FREQ_CHATS][48];
    u32 itemCount;
    std::array<item, FREQ_ITEMS> items;
    u32 userCount;
    std::array<user*, FREQ_USERS> users;
    frequency* next;
    // Where the frequency sits: its map and its position in the map's list
    // (0 for the head), so a seat freed anywhere can move the map's search
    // start back.
    u32 map;
    u32 position;
    // The world tick's own: the pass that last built this frequency's tick
    // packets, and where the first of them sits among that pass's datagrams.
    u32 passMark;
    u32 passFirst;
};

frequency* map_findFrequencyWithFreeUser(u32 map, u32* slot);
void map_addUser(u32 map, user* u);
void map_removeUser(u32 map, user* u);
// Logout: clears the online bit and frees the user's seat (nothing for a
// user who is not online). The user stays in the online list until the next
// pass drops it.
void user_leave(user* u);
// The console's map lists; with `escape` (output to a terminal), names show
// control bytes as \xNN.
void map_list(u32 map, std::FILE* out, bool escape);
void map_listAll(std::FILE* out, bool escape);
