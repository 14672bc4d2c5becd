// Movement with stun and warps (type 8), and the user info request (type 11).
#pragma once

struct user;
struct net_request;

void move_handle(user* u, const net_request& rq);
void move_userInfo(user* u, const net_request& rq);
