// watch: one logged-in user that keeps its session alive with moves and shows
// what the world tick tells it about its room.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/worker.h"
#include "client/commands.h"
#include "common/cli.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/stop.h"
#include "platform/terminal.h"

namespace {

// Set by onStop and read at the top of the loop in client_watch, which sleeps at most 50 ms per
// round, so a stop is normally noticed quickly.
std::atomic<bool> stopWanted{false};
void onStop() { stopWanted = true; }

struct loginRequest {
    u8 name[16];
    u8 password[16];
};

// Runs inside client_exchange, which supplies the stamp; `ctx` must point to a loginRequest. There
// is no uid before the login, so the header carries NET_NO_USER.
void buildLogin(u32 stamp, const void* ctx)
{
    const auto* r = static_cast<const loginRequest*>(ctx);
    game_packetHeader(0, stamp, NET_NO_USER, TYPE_LOGIN);
    game_packetVersion();
    game_packetName(r->name);
    game_packetPassword(r->password);
}

std::string hexToken(const u8* h)
{
    char buf[20];
    // Each step writes two digits and a NUL, and the next step overwrites that NUL. Byte 7 lands
    // at 14 and 15 with the last NUL at 16, within the 20 bytes.
    for (int i = 0; i < 8; ++i)
        std::snprintf(buf + 2 * i, 3, "%02x", h[i]);
    return buf;
}

std::string num(f32 v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", double(v));
    return buf;
}

// What the watcher knows of its room.
struct roomView {
    struct player {
        u32 uid;
        f32 x, y;
        u16 state, seq;
        i32 exp;
    };
    // `known` turns true with the server's answer. Until then `asks` and `askedAt` let
    // watcher::due space out the requests; chat and name work the same way.
    struct item {
        bool known = false;
        f32 x = 0, y = 0;
        u32 phase = 0;
        u32 askedAt = 0;
        int asks = 0;
    };
    struct chat {
        bool known = false;
        u32 uid = 0;
        std::string text;
        u32 askedAt = 0;
        int asks = 0;
    };
    struct name {
        bool known = false;
        std::string text;
        u32 askedAt = 0;
        int asks = 0;
    };
    u32 map = 0;
    std::vector<player> players;
    std::vector<i32> itemIds;   // as listed, slot order
    std::vector<i32> chatIds;   // oldest first
    std::map<i32, item> items;
    std::map<i32, chat> chats;
    std::map<u32, name> names;
};

// Holds the session (uid, token, stamp, own position) and the room view built from the server's
// packets. handle() fills the view and adds unknown entries, askForUnknown() requests their
// details, and render() prints the result. `o` is a reference, so the options must outlive the
// watcher.
struct watcher {
    watcher(const clientOptions& o, int fd) : o(o), fd(fd) {}
    const clientOptions& o;
    int fd;
    u32 uid = NET_NO_USER;
    u8 token[8] = {};
    u32 map = 0;
    f32 x = 0, y = 0;
    u16 seq = 0;
    u32 stamp = 1;
    u32 lastTick = 0;
    u64 ticks = 0;
    roomView view;
    bool changed = true;

    // Starts a request with a stamp one higher than the last; the caller appends its own fields
    // and then sends. The uid and token must come from a finished login.
    void request(u32 type)
    {
        game_packetHeader(0, ++stamp, uid, type);
        game_packetHash(token);
    }

    // Sends the position as it stands, since the watcher never walks: x and y change only by a
    // login or a warp. The sequence number goes up with each move and wraps from 65535 to 0.
    void sendMove()
    {
        request(TYPE_MOVE);
        game_packetMap(map);
        game_packetPosition(x, y);
        client_packetSeq(++seq);
        client_send(fd);
    }

    // Asks again for what has not come within a second, at most 3 times.
    template <typename T>
    bool due(T& entry, u32 now)
    {
        // The first request goes out at once. Asked at 5000 ms, an entry is due again from 6000 ms
        // on, and after the third request it stays unknown unless the entry is created anew.
        if (entry.known || entry.asks >= 3 || (entry.asks && sys_elapsed(now, entry.askedAt) < 1000))
            return false;
        entry.asks++;
        entry.askedAt = now;
        return true;
    }

    void askForUnknown(u32 now)
    {
        for (auto& [id, it] : view.items)
            if (due(it, now)) {
                request(TYPE_ITEMREQUEST);
                game_packetItem(u32(id));
                client_send(fd);
            }
        for (auto& [id, c] : view.chats)
            if (due(c, now)) {
                request(TYPE_CHATREQUEST);
                game_packetCID(u32(id));
                client_send(fd);
            }
        for (auto& [id, n] : view.names)
            if (due(n, now)) {
                client_buildUserInfo(++stamp, uid, token, id);
                client_send(fd);
            }
    }

    // Applies one packet to the view. `changed` is only ever set here, never cleared, so several
    // packets handled before a redraw add up; the loop in client_watch clears it after showing the
    // room.
    void handle(const serverPacket& p)
    {
        switch (p.type) {
        case TYPE_LISTITEM: {
            std::vector<i32> ids;
            for (i32 id : p.items)
                if (id != -1) {
                    ids.push_back(id);
                    // Adds an unknown entry for a new id, which askForUnknown then requests; an
                    // entry that is already there keeps its details.
                    view.items[id];
                }
            // Forgets items that are no longer listed. erase returns the next iterator, so the
            // loop must not advance past it a second time.
            for (auto it = view.items.begin(); it != view.items.end();)
                it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? view.items.erase(it)
                                                                              : std::next(it);
            changed |= ids != view.itemIds;
            view.itemIds = ids;
            break;
        }
        case TYPE_LISTCHAT: {
            std::vector<i32> ids;
            for (i32 id : p.chat)
                if (id != -1) {
                    ids.push_back(id);
                    view.chats[id];
                }
            // Sorted by id, the ring's order once it has wrapped; ids only grow.
            std::sort(ids.begin(), ids.end());
            changed |= ids != view.chatIds;
            view.chatIds = ids;
            break;
        }
        case TYPE_LISTPERSONA: {
            // These packets alone count as a sign of life: client_watch logs in again when none
            // has come for more than 3 seconds.
            lastTick = sys_tick();
            ++ticks;
            std::vector<roomView::player> players;
            for (int i = 0; i < 8; ++i) {
                // An entry takes 5 words, so entry 2 starts at word 10 and the eighth ends at word
                // 39. In its fourth word, 0x00020007 means state 2 and seq 7.
                const u32* e = &p.persona[5 * i];
                if (e[0] == NET_NO_USER)
                    continue;
                players.push_back({e[0], f32_fromBits(e[1]), f32_fromBits(e[2]), u16(e[3] >> 16),
                                   u16(e[3]), i32(e[4])});
                view.names[e[0]];
                // After a warp the server has moved us: follow it.
                if (e[0] == uid && p.map != map) {
                    map = p.map;
                    x = players.back().x;
                    y = players.back().y;
                }
            }
            // Leaves out seq, which goes up with every move the watcher itself sends and would
            // mark the room as changed each second. Comparing the bits of the floats makes even a
            // NaN equal to itself.
            auto same = [](const roomView::player& a, const roomView::player& b) {
                return a.uid == b.uid && f32_bits(a.x) == f32_bits(b.x) &&
                       f32_bits(a.y) == f32_bits(b.y) && a.state == b.state && a.exp == b.exp;
            };
            bool differ = players.size() != view.players.size() || p.map != view.map;
            for (std::size_t i = 0; !differ && i < players.size(); ++i)
                differ = !same(players[i], view.players[i]);
            changed |= differ;
            view.players = players;
            view.map = p.map;
            break;
        }
        case TYPE_ITEM: {
            auto it = view.items.find(i32(p.item));
            // Ignores an answer for an item that has left the list meanwhile, and a second answer
            // to a repeated request, so neither causes a redraw. The item's phase arrives in the
            // CID field.
            if (it != view.items.end() && !it->second.known) {
                it->second = {true, p.x, p.y, p.cid, 0, 0};
                changed = true;
            }
            break;
        }
        case TYPE_CHATMESSAGE: {
            auto it = view.chats.find(i32(p.cid));
            if (it != view.chats.end() && !it->second.known) {
                it->second.known = true;
                it->second.uid = p.uidField;
                // The text comes from other users; client_printable escapes control bytes, which
                // could otherwise move the cursor or break the layout.
                it->second.text = client_printable(p.text, 48);
                changed = true;
            }
            break;
        }
        case TYPE_USERINFOREPLY: {
            auto& n = view.names[p.uidField];
            if (!n.known) {
                n.known = true;
                n.text = client_printable(p.name, 16);
                changed = true;
            }
            break;
        }
        default: break;
        }
    }

    std::string nameOf(u32 who)
    {
        if (who == NET_NO_USER)
            return "server";  // an operator's announcement
        // Uses find and not [], so that looking up a name for display adds no entry that
        // askForUnknown would then request.
        auto it = view.names.find(who);
        if (it != view.names.end() && it->second.known)
            return it->second.text;
        return "uid " + std::to_string(who);
    }

    std::string render(const std::string& me, u32 elapsedMs)
    {
        char buf[256];
        std::string s;
        std::snprintf(buf, sizeof buf, "%s (uid %u) on map %u, %s:%u, %.1f s\n", me.c_str(), uid,
                      view.map, o.host.c_str(), o.port, elapsedMs / 1000.0);
        s += buf;
        s += "players: " + std::to_string(view.players.size()) + "\n";
        for (const auto& pl : view.players) {
            std::snprintf(buf, sizeof buf, "  %-15s uid %-6u (%s, %s) exp %d%s\n",
                          nameOf(pl.uid).c_str(), pl.uid, num(pl.x).c_str(), num(pl.y).c_str(),
                          pl.exp, (pl.state & USER_STATE_HIT) ? " stunned" : "");
            s += buf;
        }
        s += "items: " + std::to_string(view.itemIds.size()) + "\n";
        for (i32 id : view.itemIds) {
            // handle() adds an entry for every id it lists, so [] finds one here; the same holds
            // for the chats below.
            const auto& it = view.items[id];
            if (!it.known) {
                std::snprintf(buf, sizeof buf, "  item %d ?\n", id);
            } else {
                const char* phase = it.phase == 1 ? "lit" : it.phase == 2 ? "burst" : "inert";
                std::snprintf(buf, sizeof buf, "  item %d %s at (%s, %s)\n", id, phase,
                              num(it.x).c_str(), num(it.y).c_str());
            }
            s += buf;
        }
        s += "chat: " + std::to_string(view.chatIds.size()) + "\n";
        for (i32 id : view.chatIds) {
            const auto& c = view.chats[id];
            if (c.known)
                s += "  #" + std::to_string(id) + " " + nameOf(c.uid) + ": " + c.text + "\n";
            else
                s += "  #" + std::to_string(id) + " ?\n";
        }
        return s;
    }
};

}  // namespace

// Returns true for a refusal too, because the accepted range of types runs from TYPE_LOGINOK to
// TYPE_WRONGVERSION. The caller must check reply.type before using the uid or token.
bool client_login(int fd, const clientOptions& o, const std::string& name, const std::string& pass,
                  serverPacket& reply)
{
    loginRequest r;
    client_textField(r.name, name);
    client_textField(r.password, pass);
    return client_exchange(fd, o, client_newStamp(), buildLogin, &r, TYPE_LOGINOK,
                           TYPE_WRONGVERSION, reply);
}

// Expects the reply of an accepted login and does not check its type.
void client_printLogin(const serverPacket& reply)
{
    std::printf("  uid %u\n  token %s\n  map %u\n  position %s %s\n  fashion", reply.uid,
                hexToken(reply.hash).c_str(), reply.map, tool_formatFloat(reply.x).c_str(),
                tool_formatFloat(reply.y).c_str());
    for (u16 v : reply.fashion)
        std::printf(" %u", v);
    std::printf("\n");
}

int client_watch(const clientOptions& o, const std::string& name, const std::string& pass,
                 const watchOptions& w)
{
    worker_takeStops(onStop);
    bool tty = sys_isTerminal(stdout);
    watcher wt(o, client_connect(o));

    // Used for the first login and again after silence. It replaces uid, token and position and
    // empties the view, so that every detail is requested afresh; stamp and seq carry on counting.
    // No reply or a refusal ends the program.
    auto logIn = [&]() {
        serverPacket reply;
        if (!client_login(wt.fd, o, name, pass, reply))
            tool_fail("no reply from %s:%u", o.host.c_str(), o.port);
        if (reply.type != TYPE_LOGINOK)
            tool_fail("%s", client_replyWords(reply.type));
        wt.uid = reply.uid;
        std::memcpy(wt.token, reply.hash, 8);
        wt.map = reply.map;
        wt.x = reply.x;
        wt.y = reply.y;
        // Starts the 3-second limit at the login, before the first tick packet has come.
        wt.lastTick = sys_tick();
        wt.view = roomView{};
        wt.changed = true;
    };
    logIn();

    u32 start = sys_tick(), lastMove = 0, lastShown = 0;
    bool shownOnce = false, movedOnce = false;
    while (!stopWanted) {
        u32 now = sys_tick();
        // With `seconds` at 0 the watch runs until it is stopped.
        if (w.seconds && sys_elapsed(now, start) >= u32(w.seconds) * 1000)
            break;
        if (!movedOnce || sys_elapsed(now, lastMove) >= 1000) {
            wt.sendMove();
            lastMove = now;
            movedOnce = true;
        }
        if (sys_elapsed(now, wt.lastTick) > 3000) {
            std::fprintf(stderr, "%s: no tick packets for 3 s; logging in again\n", tool_name);
            logIn();
        }
        serverPacket p;
        // Takes everything that is waiting before asking or drawing, so that answers already here
        // are not requested again and one redraw covers them all.
        while (client_recv(wt.fd, p, 0))
            wt.handle(p);
        wt.askForUnknown(now);

        // A terminal is redrawn at most 5 times a second, and once a second
        // even when nothing changed so that the clock in the title moves; a
        // pipe gets a new block only when the room changed.
        u32 every = tty ? 200 : u32(w.intervalMs);
        bool stale = tty && shownOnce && sys_elapsed(now, lastShown) >= 1000;
        // Shows nothing before the first tick packet, as the room is not known yet. A change that
        // comes too soon after a redraw is not lost: `changed` stays set until the interval is
        // over.
        if ((wt.changed || stale) && wt.ticks > 0 && (!shownOnce || sys_elapsed(now, lastShown) >= every)) {
            std::string view = wt.render(name, sys_elapsed(now, start));
            if (tty)
                std::printf("\x1b[H\x1b[2J%s", view.c_str());
            else
                std::printf("%s\n", view.c_str());
            tool_flushOut();
            wt.changed = false;
            shownOnce = true;
            lastShown = now;
        }
        // Ends early when a datagram arrives; otherwise the 50 ms keep the timers above running
        // without a busy loop.
        client_wait(wt.fd, 50);
    }
    client_close(wt.fd);
    return 0;
}
