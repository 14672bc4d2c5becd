// Items: drops (type 4), item requests (type 13), the timer step and blasts.
#pragma once
#include "platform/types.h"

struct user;
struct frequency;
struct item;
struct symMap;
struct net_request;

extern u32 item_total;

void item_drop(user* u, const net_request& rq);
void item_request(user* u, const net_request& rq);
void item_advanceTime(frequency* f);
void item_isHit(frequency* f, user* u);
int symMap_colCheck(const symMap* map, const item* it, f32 x, f32 y);
int isSquareIn(f32 cx, f32 cy, f32 h, f32 px, f32 py);
