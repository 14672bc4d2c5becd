// Chat: posts into the frequency's ring (type 9) and fetches by id (type 12).
#pragma once
#include "platform/types.h"

struct user;
struct net_request;

extern u32 chat_total;

void chat_post(user* u, const net_request& rq);
void chat_request(user* u, const net_request& rq);
