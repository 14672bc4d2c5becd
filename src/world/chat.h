// Chat: posts into the frequency's ring (type 9) and finds messages by id
// (type 12); net/ encodes the replies.
#pragma once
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
// Returns the number of frequencies it reached. The caller holds `cs`.
int chat_announce(const u8 text[48]);
