// Chat: a post enters the ring of the poster's frequency with the next chat
// id and is always acknowledged; a request fetches a message of that ring by
// its id.
#include "world/chat.h"

#include <cstring>

#include "accounts/user.h"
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
bool chat_post(user* u, u32 map, u32 stamp, const u8* text)
{
    frequency* f = u->frequency;
    if (!text || u->map != map || !f || stamp == u->chatStamp)
        return false;
    u->chatStamp = stamp;
    storeMessage(f, u->uid, text);
    status_noteChat(u, f->chatText[(f->chatIndex + FREQ_CHATS - 1) % FREQ_CHATS]);
    return true;
}

// The first ring slot that holds the asked id answers; an id that is not in
// the ring gets no reply.
bool chat_find(const user* u, u32 cid, chat_message& out)
{
    const frequency* f = u->frequency;
    if (!f)
        return false;
    for (int s = 0; s < FREQ_CHATS; ++s) {
        if (f->chatCid[s] != i32(cid))
            continue;
        out.uid = f->chatUid[s];
        out.text = f->chatText[s];
        out.cid = u32(f->chatCid[s]);
        return true;
    }
    return false;
}

int chat_announce(const u8 text[48])
{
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
                storeMessage(f, USER_NONE, message);
                ++reached;
            }
    }
    return reached;
}
