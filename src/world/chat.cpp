// Chat: a post enters the ring of the poster's frequency with the next chat
// id and is always acknowledged; a request fetches a message of that ring by
// its id.
#include "world/chat.h"

#include <cstring>

#include "accounts/user.h"
#include "core/config.h"
#include "net/packet.h"
#include "net/transport.h"
#include "server/status.h"
#include "world/frequency.h"
#include "world/map.h"

u32 chat_total = 0;

namespace {
void storeMessage(frequency* f, u32 uid, const u8* text)
{
    u8 s = f->chatIndex;
    f->chatCid[s] = i32(chat_total);
    f->chatUid[s] = uid;
    std::memcpy(f->chatText[s], text, sizeof f->chatText[s]);
    ++chat_total;
    f->chatIndex = u8((s + 1) % FREQ_CHATS);
}
}  // namespace

// A post is stored only with a text, on the poster's own map, into its
// frequency, and not when it repeats the stamp of the last one stored; the
// acknowledgement does not tell the client which.
void chat_post(user* u, const net_request& rq)
{
    frequency* f = u->frequency;
    if (rq.hasText && u->map == rq.map && f && rq.stamp != u->chatStamp) {
        u->chatStamp = rq.stamp;
        storeMessage(f, u->uid, rq.text);
        status_noteChat(u, f->chatText[(f->chatIndex + FREQ_CHATS - 1) % FREQ_CHATS]);
    }
    game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_CHATACK);
    net_send(server, net_packet, net_packetOffset, net_replyAddr);
}

// The first ring slot that holds the asked id answers; an id that is not in
// the ring gets no reply.
void chat_request(user* u, const net_request& rq)
{
    const frequency* f = u->frequency;
    if (!f)
        return;
    for (int s = 0; s < FREQ_CHATS; ++s) {
        if (f->chatCid[s] != i32(rq.cid))
            continue;
        game_packetHeader(rq.tag, rq.stamp, u->uid, TYPE_CHATMESSAGE);
        game_packetUID(f->chatUid[s]);
        game_packetText(f->chatText[s]);
        game_packetCID(u32(f->chatCid[s]));
        net_send(server, net_packet, net_packetOffset, net_replyAddr);
        return;
    }
}

int chat_announce(const u8 text[48])
{
    cs_assertHeld();
    if (!text[0])
        return 0;
    u8 message[48];
    std::memcpy(message, text, sizeof message);
    message[sizeof message - 1] = 0;
    int reached = 0;
    for (u32 m : game_mapsInUse()) {
        symMap* map = game_mapAt(m);
        for (frequency* f = map ? map->frequencyHead : nullptr; f; f = f->next)
            if (f->userCount > 0) {
                storeMessage(f, NET_NO_USER, message);
                ++reached;
            }
    }
    return reached;
}
