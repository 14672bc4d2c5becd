// Chat: a post enters the ring of the poster's frequency with the next chat
// id; a request finds a message of that ring by its id; the latest posts and
// announcements are kept for the status page.
#include "world/chat.h"

#include <array>
#include <chrono>
#include <cstring>

#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "world/frequency.h"
#include "world/map.h"
#include "world/world_testing.h"

u32 chat_total = 0;

namespace {

// The ring of recent lines, the world's.
std::array<chat_line, CHAT_RECENT_LINES> recent;
int recentNext = 0;
int recentCount = 0;

u64 unixMillis()
{
    using namespace std::chrono;
    return u64(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

chat_line& nextLine()
{
    chat_line& l = recent[std::size_t(recentNext)];
    recentNext = (recentNext + 1) % CHAT_RECENT_LINES;
    if (recentCount < CHAT_RECENT_LINES)
        ++recentCount;
    l = chat_line{};
    l.unixMs = unixMillis();
    return l;
}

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
    world_assertOwner();
    frequency* f = u->frequency;
    if (!text || u->map != map || !f || stamp == u->chatStamp)
        return false;
    u->chatStamp = stamp;
    storeMessage(f, u->uid, text);
    chat_noteLine(u, f->chatText[(f->chatIndex + FREQ_CHATS - 1) % FREQ_CHATS]);
    return true;
}

// The first ring slot that holds the asked id answers; an id that is not in
// the ring gets no reply.
bool chat_find(const user* u, u32 cid, chat_message& out)
{
    world_assertOwner();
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
    world_assertOwner();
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

void chat_noteLine(const user* u, const u8 text[48])
{
    world_assertOwner();
    chat_line& l = nextLine();
    l.uid = u->uid;
    std::memcpy(l.name, u->name, sizeof l.name);
    l.map = u->map;
    l.frequency = u->frequency ? u->frequency->position : 0;
    std::memcpy(l.text, text, sizeof l.text);
    l.text[47] = 0;
}

void chat_noteAnnounce(const u8 text[48])
{
    chat_line& l = nextLine();
    l.announce = true;
    std::memcpy(l.text, text, sizeof l.text);
    l.text[47] = 0;
}

void chat_takeRecent(std::vector<chat_line>& out)
{
    world_assertOwner();
    for (int i = 0; i < recentCount; ++i)
        out.push_back(recent[std::size_t((recentNext - recentCount + i + CHAT_RECENT_LINES) % CHAT_RECENT_LINES)]);
}

void chat_resetRecentForTest()
{
    recentNext = 0;
    recentCount = 0;
}
