// Chat: posts into the frequency's ring (type 9) and finds messages by id
// (type 12); net/ encodes the replies.
#pragma once
#include <vector>

#include "platform/types.h"

struct user;

extern u32 chat_total;

// A post of `text` (48 bytes; nullptr when the datagram carried none) by `u`
// for `map` with `stamp`. Returns true when it was stored; the poster is
// acknowledged either way.
bool chat_post(user* u, u32 map, u32 stamp, const u8* text);

// A message of the ring, as a chat request finds it.
struct chat_message {
    u32 uid;         // the poster (0xFFFFFFFF for an announcement)
    const u8* text;  // 48 bytes in the ring
    u32 cid;
};
// The message with id `cid` in the ring of the asker's frequency. Returns
// false when there is none (no reply then).
bool chat_find(const user* u, u32 cid, chat_message& out);

// Posts `text` (48 bytes, the last one 0) into the ring of every frequency
// that has users, as a message from no user (uid 0xFFFFFFFF), so that the
// clients fetch it like any other message. An empty text posts nothing.
// Returns the number of frequencies it reached. Checks that the caller
// owns the world.
int chat_announce(const u8 text[48]);

// The latest stored posts and announcements, oldest dropped first, for the
// status page. chat_noteLine checks that the caller owns the world.
constexpr int CHAT_RECENT_LINES = 32;

struct chat_line {
    u64 unixMs;
    bool announce;  // an operator's announcement (no user)
    u32 uid;
    u8 name[16];
    u32 map;
    u32 frequency;  // position in the map's list
    u8 text[48];
};

void chat_noteLine(const user* u, const u8 text[48]);
void chat_noteAnnounce(const u8 text[48]);
// Appends the recent lines to `out`, oldest first.
void chat_takeRecent(std::vector<chat_line>& out);
