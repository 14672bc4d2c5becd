// Chat: posts into the frequency's ring (type 9) and fetches by id (type 12).
#pragma once
#include "platform/types.h"

struct user;
struct net_request;

extern u32 chat_total;

void chat_post(user* u, const net_request& rq);
void chat_request(user* u, const net_request& rq);

// Posts `text` (48 bytes, the last one 0) into the ring of every frequency
// that has users, as a message from no user (uid 0xFFFFFFFF), so that the
// clients fetch it like any other message. An empty text posts nothing.
// Returns the number of frequencies it reached. Checks that the caller
// holds `cs`.
int chat_announce(const u8 text[48]);
