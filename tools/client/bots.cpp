// bots: many clients in one process, each with its own UDP socket, all
// driven by one loop that waits on all their sockets at once. A bot registers (or finds its account taken and
// reuses it), logs in, walks towards goals, drops bombs, chats, asks for what
// it sees like a real client and takes warps. It is the load driver of the
// benchmarks, so a bot costs one socket and a few hundred bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "client/commands.h"
#include "common/cli.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "world/map.h"

namespace {

// A signal handler may write to an object of this type. The main loop reads it on each pass, so an
// interrupted run still closes its sockets and prints its totals.
volatile std::sig_atomic_t stopWanted = 0;
void onSignal(int) { stopWanted = 1; }

// With STEP this makes about 3 cells a second. Requests for details go out with these moves, so it
// also sets how soon they are asked.
constexpr u32 MOVE_EVERY_MS = 100;
constexpr f32 STEP = 0.3f;               // cells a move
constexpr u32 REPLY_WAIT_MS = 2000;      // a reply later than this is missing
constexpr u32 SILENCE_MS = 3000;         // no tick for this long: log in again
// Sends of one registration or login before the bot gives up. Times the reply timeout, it also
// limits how long a run waits for a server that has sent nothing at all.
constexpr int LOGIN_TRIES = 5;

// The maps as the bots know them.
struct worldMap {
    // Width stays 0 when the map has no file, which is how world::known tells the two apart.
    symMap grid{};
    std::vector<u32> openCells;  // indexes of cells that are not 255
    std::vector<warp> warps;     // kind 1, to a map that exists
    // Index into the filtered warps above, not into grid.warps; -1 on the target map, without a
    // route, or when no target is given.
    int routeWarp = -1;          // warp to take towards the target map
};

struct world {
    // Stays 1 when server.dat cannot be read or is too short to hold the count.
    u32 mapTotal = 1;
    std::vector<worldMap> maps;
    // Takes any number a server may send: one past the table is simply unknown, so callers need no
    // range check of their own.
    bool known(u32 m) const { return m < maps.size() && maps[m].grid.width > 0; }
};

// Reads the map count and the maps, keeps what bots choose goals from, and, when target is not
// negative, works out which warp to take on each map to get there.
world loadWorld(const std::string& dir, int target)
{
    world w;
    std::vector<u8> dat;
    std::string err;
    // The count takes bytes 6 to 9, so the file must hold at least 10.
    if (tool_readFile(dir + "/server.dat", dat, err) && dat.size() >= 10)
        w.mapTotal = le32_read(&dat[6]);
    // Checked before the resize below, which takes its size from this number.
    if (w.mapTotal == 0 || w.mapTotal > 4096)
        tool_fail("%s/server.dat names %u maps; the bots handle 1 to 4096", dir.c_str(), w.mapTotal);
    w.maps.resize(w.mapTotal);
    int loaded = 0;
    for (u32 n = 0; n < w.mapTotal; ++n) {
        worldMap& m = w.maps[n];
        std::string path = dir + "/map/" + std::to_string(n) + ".esm";
        if (!symMap_load(&m.grid, path.c_str()))
            continue;
        ++loaded;
        // Runs over the cells held rather than width * height, as a short file announces more
        // cells than it stores.
        for (u32 i = 0; i < m.grid.grid.size(); ++i)
            if (m.grid.grid[i] != 255)
                m.openCells.push_back(i);
        // The goal choice and the route search use this list alone, so target maps outside the
        // table never reach them as an index.
        for (const warp& wp : m.grid.warps)
            if (wp.kind == 1 && wp.targetMap < w.mapTotal)
                m.warps.push_back(wp);
    }
    if (!loaded)
        tool_warn("no map files under %s/map: the bots wander near where they stand and make for no "
                  "warp, though one they step on by chance still takes them (see --world)", dir.c_str());
    if (target >= 0) {
        // Must come before dist is indexed with target.
        if (u32(target) >= w.mapTotal)
            tool_fail("--map %d: the world has %u maps", target, w.mapTotal);
        // Breadth-first from the target over the warps taken backwards.
        std::vector<int> dist(w.mapTotal, -1);
        std::deque<u32> queue{u32(target)};
        dist[target] = 0;
        while (!queue.empty()) {
            u32 to = queue.front();
            queue.pop_front();
            // Looks for maps with a warp into `to`. A map is queued when its distance is first
            // set, hence at most once, and its first matching warp is on a shortest route. For
            // target 3 with warps 1 to 3 and 0 to 1, map 1 gets distance 1 and map 0 distance 2,
            // with routeWarp on the warp into map 1.
            for (u32 from = 0; from < w.mapTotal; ++from)
                for (std::size_t k = 0; k < w.maps[from].warps.size(); ++k)
                    if (w.maps[from].warps[k].targetMap == to && dist[from] < 0) {
                        dist[from] = dist[to] + 1;
                        w.maps[from].routeWarp = int(k);
                        queue.push_back(from);
                    }
        }
        for (u32 from = 0; from < w.mapTotal; ++from)
            if (dist[from] < 0 && w.known(from))
                tool_warn("no warps lead from map %u to map %d: bots there stay", from, target);
    }
    return w;
}

// The usual way is waiting, registering, loggingIn, online. Silence takes a bot from online back
// to loggingIn; failed is final.
enum class botPhase : u8 { waiting, registering, loggingIn, online, failed };

// What a reply that never came was for.
enum class replyKind : u8 { access, chat, userInfo };

// One request whose answer is awaited. The reply with the same stamp removes it; after
// REPLY_WAIT_MS it is counted as missing.
struct pendingReply {
    u32 stamp;
    u32 sentAt;
    replyKind kind;
};

// The state of one client. Timers hold the tick at which something is due, and the id arrays hold
// what the last lists showed, so that a bot asks only about what is new to it.
struct bot {
    int fd = -1;
    botPhase phase = botPhase::waiting;
    // Stays true after a later silence or failure, for the count of bots that logged in at all.
    bool everOnline = false;
    // Unanswered sends in the current phase; starts again at 0 once the registration is answered,
    // on a login, and before a login after silence.
    u8 tries = 0;
    u16 seq = 0;
    u32 uid = NET_NO_USER;
    u8 token[8] = {};
    u32 map = 0;
    f32 x = 0, y = 0, goalX = 0, goalY = 0;
    bool stunned = false;
    // Raised for each request but the registration, so a reply can be matched to the one it
    // answers.
    u32 stamp = 1;
    // The same for each try, so a late reply to an earlier registration still counts.
    u32 regStamp = 0;
    u32 sentAt = 0;          // of the register or login request in flight
    u32 nextMove = 0, nextDrop = 0, nextChat = 0, lastTick = 0;
    // The three arrays have no values until onLoginReply fills them; they are first read once the
    // bot is online.
    std::array<i32, 20> items;
    std::array<i32, 6> chats;
    std::array<u32, 8> people;
    std::vector<pendingReply> pending;  // chat posts and user info requests
    // Details to ask for (an item, a chat message, a player), sent with the
    // bot's next move: the tick reaches every bot at once, and answering it
    // at once would bunch the requests of all bots into one burst.
    std::vector<std::pair<u32, u32>> asks;  // type, id
};

struct stats {
    u64 sent = 0, ticks = 0, hits = 0, missing = 0, warps = 0, relogins = 0;
    // Indexed by the enum's value, so it needs one slot for each replyKind.
    u64 missingOf[3] = {};  // by replyKind
    void miss(replyKind k)
    {
        ++missing;
        ++missingOf[int(k)];
    }
};

// The bots, the world and the totals of one run. The options are held by reference and must
// outlive it.
struct botRun {
    botRun(const clientOptions& o, const botOptions& b) : o(o), b(b), w(loadWorld(b.world, b.targetMap)) {}
    const clientOptions& o;
    const botOptions& b;
    world w;
    std::vector<bot> bots;
    stats st;
    std::mt19937 rng{std::random_device{}()};
    // With many bots one cause tends to fail them all, so the first message is kept and the others
    // are dropped.
    std::string firstFailure;
    bool heard = false;  // any datagram came from the server

    u32 rand(u32 lo, u32 hi) { return std::uniform_int_distribution<u32>(lo, hi)(rng); }

    // At least four digits, so bot 7 gets the prefix and 0007. The same prefix gives the same
    // names on the next run, which then finds its accounts taken and logs in to them.
    std::string nameOf(std::size_t i) const
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%04zu", b.prefix.c_str(), i);
        return buf;
    }

    // The packet is not an argument: the game_packet calls before it have built it. A packet must
    // therefore be built and sent before the next is begun. Failed sends are not counted.
    void send(bot& bt)
    {
        if (client_send(bt.fd))
            ++st.sent;
    }

    // Begins a request of a logged-in bot, with a new stamp and the session's token; the caller
    // adds the fields and sends.
    void request(bot& bt, u32 type)
    {
        game_packetHeader(0, ++bt.stamp, bt.uid, type);
        game_packetHash(bt.token);
    }

    // Notes the bot's current stamp, so call it after the request is built and before the next one
    // raises the stamp.
    void expectReply(bot& bt, u32 now, replyKind k) { bt.pending.push_back({bt.stamp, now, k}); }

    void sendRegister(std::size_t i, u32 now)
    {
        bot& bt = bots[i];
        u8 name[16], pass[16];
        client_textField(name, nameOf(i));
        client_textField(pass, b.password);
        game_packetHeader(0, bt.regStamp, NET_NO_USER, TYPE_REGISTER);
        game_packetName(name);
        game_packetPassword(pass);
        game_packetFashion(fashion_t{u16(i), u8(i % 256)});
        send(bt);
        bt.phase = botPhase::registering;
        bt.sentAt = now;
    }

    // Each try takes a new stamp, so a reply to an earlier login no longer matches. Also used for
    // a bot that was online and heard nothing.
    void sendLogin(std::size_t i, u32 now)
    {
        bot& bt = bots[i];
        u8 name[16], pass[16];
        client_textField(name, nameOf(i));
        client_textField(pass, b.password);
        game_packetHeader(0, ++bt.stamp, NET_NO_USER, TYPE_LOGIN);
        game_packetVersion();
        game_packetName(name);
        game_packetPassword(pass);
        send(bt);
        bt.phase = botPhase::loggingIn;
        bt.sentAt = now;
    }

    // Takes the bot out for the rest of the run; its socket stays open until the end.
    void fail(bot& bt, const std::string& why)
    {
        bt.phase = botPhase::failed;
        if (firstFailure.empty())
            firstFailure = why;
    }

    // With a target map, heads for the route's warp until the bot is there. Without one, a quarter
    // of the choices go to a random warp. Otherwise the goal is a random open cell, or a point
    // nearby when the map is unknown.
    void chooseGoal(bot& bt)
    {
        const worldMap* m = w.known(bt.map) ? &w.maps[bt.map] : nullptr;
        const warp* via = nullptr;
        if (m && b.targetMap >= 0 && bt.map != u32(b.targetMap) && m->routeWarp >= 0)
            via = &m->warps[std::size_t(m->routeWarp)];
        else if (m && b.targetMap < 0 && !m->warps.empty() && rand(0, 3) == 0)
            via = &m->warps[rand(0, u32(m->warps.size() - 1))];
        if (via) {
            // The middle of the tile, well inside the square that sets off the warp.
            bt.goalX = via->tileX + 0.5f;
            bt.goalY = via->tileY + 0.5f;
        } else if (m && !m->openCells.empty()) {
            u32 cell = m->openCells[rand(0, u32(m->openCells.size() - 1))];
            // Turns a cell index back into column and row: cell 23 of a map 10 wide is column 3,
            // row 2, so the goal is (3.5, 2.5).
            bt.goalX = f32(cell % m->grid.width) + 0.5f;
            bt.goalY = f32(cell / m->grid.width) + 0.5f;
        } else {
            // rand gives 0 to 60, so the shift is -3.0 to 3.0 cells; the lower limit keeps the
            // goal off negative coordinates.
            bt.goalX = std::max(0.5f, bt.x + f32(rand(0, 60)) / 10.0f - 3.0f);
            bt.goalY = std::max(0.5f, bt.y + f32(rand(0, 60)) / 10.0f - 3.0f);
        }
    }

    // The closed square of a warp's cell, as the server tests it.
    static bool onWarp(const warp& wp, f32 x, f32 y)
    {
        return f32(wp.tileX) <= x && x <= f32(wp.tileX) + 1.0f && f32(wp.tileY) <= y &&
               y <= f32(wp.tileY) + 1.0f;
    }

    // A bot that has reached its target map stays there: it turns away
    // before a step that would land on a warp.
    bool mustStay(const bot& bt, f32 x, f32 y) const
    {
        // Holds only on the target map itself. On the way there, and in runs without a target,
        // bots may step on warps.
        if (b.targetMap < 0 || bt.map != u32(b.targetMap) || !w.known(bt.map))
            return false;
        for (const warp& wp : w.maps[bt.map].warps)
            if (onWarp(wp, x, y))
                return true;
        return false;
    }

    // Goes up to STEP in a straight line towards the goal: from (0, 0) to (3, 4) the distance is
    // 5, so one step adds 0.18 and 0.24. Cell heights are not looked at.
    void step(bot& bt)
    {
        f32 dx = bt.goalX - bt.x, dy = bt.goalY - bt.y;
        f32 d = std::sqrt(dx * dx + dy * dy);
        // A goal within one step is reached exactly. This also covers a distance of 0, which would
        // otherwise be divided by.
        bool arrives = d <= STEP;
        f32 nx = arrives ? bt.goalX : bt.x + dx / d * STEP;
        f32 ny = arrives ? bt.goalY : bt.y + dy / d * STEP;
        // The bot stands still for this move and tries the new goal on the next.
        if (mustStay(bt, nx, ny)) {
            chooseGoal(bt);
            return;
        }
        bt.x = nx;
        bt.y = ny;
        if (arrives)
            chooseGoal(bt);
    }

    // Timers of one bot.
    void run(std::size_t i, u32 now)
    {
        bot& bt = bots[i];
        // The signed difference stays right across the wrap of the tick count: due at 0xFFFFFFF0
        // and now 0x10 gives 32, so the timer has run out.
        auto due = [now](u32 at) { return i32(now - at) >= 0; };
        switch (bt.phase) {
        case botPhase::waiting:
            // Before the bot is online, nextMove holds its start time.
            if (due(bt.nextMove))
                sendRegister(i, now);
            return;
        case botPhase::registering:
        case botPhase::loggingIn:
            if (sys_elapsed(now, bt.sentAt) < u32(o.timeoutMs))
                return;
            // Counts each unanswered try, so a bot that gets in at the third has added two.
            st.miss(replyKind::access);
            // The first send and four repeats; the fifth timeout fails the bot.
            if (++bt.tries >= LOGIN_TRIES)
                return fail(bt, nameOf(i) + ": no reply to its " +
                                    (bt.phase == botPhase::registering
                                         ? "registration (a server drops registrations beyond its limit, by "
                                           "default 64 at once from one address; for more bots start it with "
                                           "--register-limit off)"
                                         : "login"));
            bt.phase == botPhase::registering ? sendRegister(i, now) : sendLogin(i, now);
            return;
        case botPhase::failed: return;
        case botPhase::online: break;
        }
        // lastTick moves on with persona lists alone, so other packets do not keep a session alive
        // here.
        if (sys_elapsed(now, bt.lastTick) > SILENCE_MS) {
            ++st.relogins;
            bt.tries = 0;
            sendLogin(i, now);
            return;
        }
        for (std::size_t k = 0; k < bt.pending.size();)
            if (sys_elapsed(now, bt.pending[k].sentAt) > REPLY_WAIT_MS) {
                st.miss(bt.pending[k].kind);
                // k stays where it is, because the next entry moves into the erased place.
                bt.pending.erase(bt.pending.begin() + long(k));
            } else {
                ++k;
            }
        if (due(bt.nextMove)) {
            // A stunned bot keeps its place but still sends its move: on the server, the first
            // move after the stun is what clears the hit bit.
            if (!bt.stunned)
                step(bt);
            request(bt, TYPE_MOVE);
            game_packetMap(bt.map);
            game_packetPosition(bt.x, bt.y);
            client_packetSeq(++bt.seq);
            send(bt);
            // Counted from now and not from the old due time, so a bot that fell behind does not
            // send a burst to catch up.
            bt.nextMove = now + MOVE_EVERY_MS;
            askDetails(bt, now);
        }
        if (due(bt.nextDrop)) {
            if (!bt.stunned) {
                request(bt, TYPE_DROP);
                game_packetMap(bt.map);
                game_packetPosition(bt.x, bt.y);
                game_packetItem(1);
                send(bt);
            }
            // Set again even when a stun kept the bot from dropping, so the drop is skipped and
            // not saved up.
            bt.nextDrop = now + rand(2000, 4000);
        }
        if (due(bt.nextChat)) {
            // Zeroed first, and snprintf may use 47 of the 48 bytes, so the field ends in a NUL
            // and its unused part is zero.
            u8 text[48] = {};
            std::snprintf(reinterpret_cast<char*>(text), 47, "%s says hello #%u", nameOf(i).c_str(),
                          bt.stamp);
            request(bt, TYPE_CHAT);
            game_packetMap(bt.map);
            game_packetText(text);
            send(bt);
            expectReply(bt, now, replyKind::chat);
            bt.nextChat = now + rand(5000, 10000);
        }
    }

    // Sends the questions collected since the last move. User info requests are entered as
    // pending; item and chat details are asked for once, and their replies are not tracked.
    void askDetails(bot& bt, u32 now)
    {
        for (const auto& [type, id] : bt.asks) {
            if (type == TYPE_USERINFO) {
                client_buildUserInfo(++bt.stamp, bt.uid, bt.token, id);
                send(bt);
                expectReply(bt, now, replyKind::userInfo);
                continue;
            }
            request(bt, type);
            // The two requests differ in type and in the field that carries the id.
            type == TYPE_ITEMREQUEST ? game_packetItem(id) : game_packetCID(id);
            send(bt);
        }
        bt.asks.clear();
    }

    // Takes the answer to the login in flight. Anything but TYPE_LOGINOK is final for the bot;
    // success starts a fresh session, after a silence too.
    void onLoginReply(std::size_t i, const serverPacket& p, u32 now)
    {
        bot& bt = bots[i];
        if (p.type != TYPE_LOGINOK)
            return fail(bt, nameOf(i) + ": " + client_replyWords(p.type));
        bt.phase = botPhase::online;
        bt.everOnline = true;
        bt.tries = 0;
        bt.uid = p.uid;
        std::memcpy(bt.token, p.hash, 8);
        bt.map = p.map;
        bt.x = p.x;
        bt.y = p.y;
        bt.stunned = false;
        // Starts the silence timer now; a value from before the login could send the bot straight
        // into another one.
        bt.lastTick = now;
        bt.nextMove = now;
        // Random delays keep bots that log in together from dropping and chatting together.
        bt.nextDrop = now + rand(1000, 3000);
        bt.nextChat = now + rand(2000, 8000);
        // With the arrays emptied, what the first lists show counts as new and is asked for again.
        bt.items.fill(-1);
        bt.chats.fill(-1);
        bt.people.fill(NET_NO_USER);
        // Requests of an earlier session are dropped here without being counted as missing.
        bt.pending.clear();
        bt.asks.clear();
        chooseGoal(bt);
    }

    void onPersona(bot& bt, const serverPacket& p, u32 now)
    {
        bt.lastTick = now;
        std::array<u32, 8> people;
        for (int s = 0; s < 8; ++s) {
            // Eight entries of five words: the uid, x and y as float bits, then a word with the
            // state in its high half. The fifth is not used here.
            const u32* e = &p.persona[5 * s];
            people[s] = e[0];
            if (e[0] == bt.uid) {
                bool hit = (e[3] >> 16) & USER_STATE_HIT;
                // Counts the change from free to hit, as the bit stays set in each list while the
                // stun lasts.
                if (hit && !bt.stunned)
                    ++st.hits;
                bt.stunned = hit;
                // The bot otherwise goes by its own position; the server's is taken over here
                // because a warp has moved it. The old goal belonged to the old map, so a new one
                // is chosen.
                if (p.map != bt.map) {  // a warp took us there
                    ++st.warps;
                    bt.map = p.map;
                    bt.x = f32_fromBits(e[1]);
                    bt.y = f32_fromBits(e[2]);
                    chooseGoal(bt);
                }
            } else if (e[0] != NET_NO_USER &&
                       std::find(bt.people.begin(), bt.people.end(), e[0]) == bt.people.end()) {
                bt.asks.emplace_back(TYPE_USERINFO, e[0]);
            }
        }
        // Replaced after the loop, since the loop compares with the old list. A player who leaves
        // and comes back is asked for again.
        bt.people = people;
    }

    void onDatagram(std::size_t i, const serverPacket& p, u32 now)
    {
        bot& bt = bots[i];
        switch (p.type) {
        case TYPE_REGISTERED:
        case TYPE_NAMETAKEN:  // the account of an earlier run: log in to it
            // The phase check makes a second reply to a repeated registration harmless: by then
            // the bot is already logging in.
            if (bt.phase == botPhase::registering && p.stamp == bt.regStamp) {
                bt.tries = 0;
                sendLogin(i, now);
            }
            return;
        case TYPE_PASSWORDSHORT:
        case TYPE_NAMESHORT:
            if (bt.phase == botPhase::registering)
                fail(bt, nameOf(i) + ": " + client_replyWords(p.type));
            return;
        case TYPE_LOGINOK:
        case TYPE_BANNED:
        case TYPE_WRONGPASSWORD:
        case TYPE_NOSUCHUSER:
        case TYPE_WRONGVERSION:
            // A login reply must carry the latest stamp, so answers to earlier tries are ignored.
            if (bt.phase == botPhase::loggingIn && p.stamp == bt.stamp)
                onLoginReply(i, p, now);
            return;
        default: break;
        }
        // From here on packets belong to a session; those for another uid, or arriving while the
        // bot logs in again, are ignored.
        if (bt.phase != botPhase::online || p.uid != bt.uid)
            return;
        if (p.type == TYPE_LISTITEM || p.type == TYPE_LISTCHAT || p.type == TYPE_LISTPERSONA)
            ++st.ticks;
        if (p.type == TYPE_LISTITEM) {
            for (i32 id : p.items)
                if (id != -1 && std::find(bt.items.begin(), bt.items.end(), id) == bt.items.end()) {
                    bt.asks.emplace_back(TYPE_ITEMREQUEST, u32(id));
                }
            std::copy(std::begin(p.items), std::end(p.items), bt.items.begin());
        } else if (p.type == TYPE_LISTCHAT) {
            for (i32 id : p.chat)
                if (id != -1 && std::find(bt.chats.begin(), bt.chats.end(), id) == bt.chats.end()) {
                    bt.asks.emplace_back(TYPE_CHATREQUEST, u32(id));
                }
            std::copy(std::begin(p.chat), std::end(p.chat), bt.chats.begin());
        } else if (p.type == TYPE_LISTPERSONA) {
            onPersona(bt, p, now);
        } else if (p.type == TYPE_CHATACK || p.type == TYPE_USERINFOREPLY) {
            // A reply that comes after its request was given up finds no entry and changes
            // nothing; it stays counted as missing.
            for (std::size_t k = 0; k < bt.pending.size(); ++k)
                if (bt.pending[k].stamp == p.stamp) {
                    bt.pending.erase(bt.pending.begin() + long(k));
                    break;
                }
        }
    }

    std::size_t online(u32 now) const
    {
        std::size_t n = 0;
        // Adds 1 for each bot that had a persona list within 1500 ms. That is half of SILENCE_MS,
        // so the count drops before the bot logs in again.
        for (const bot& bt : bots)
            n += bt.phase == botPhase::online && sys_elapsed(now, bt.lastTick) < 1500;
        return n;
    }
};

}  // namespace

// Opens the sockets, runs the loop until the time is up, a signal comes or nobody answers, then
// prints the totals. Returns 0 for a run without missing logins, missing replies or logins after
// silence, else 1.
int client_bots(const clientOptions& o, const botOptions& b)
{
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    botRun r(o, b);
    // One socket for each bot and some room for the process's other files.
    client_raiseSocketLimit(std::size_t(b.count) + 64);
    client_waitSet* waitSet = client_waitSetNew();
    r.bots.resize(std::size_t(b.count));
    u32 start = sys_tick();
    for (std::size_t i = 0; i < r.bots.size(); ++i) {
        bot& bt = r.bots[i];
        bt.fd = client_connect(o);
        if (bt.fd < 0)
            tool_fail("cannot open %zu sockets (the limit of open files is too low)", r.bots.size());
        std::string err;
        // Registered under the bot's index, which is what the wait hands back in `ready`.
        if (!client_waitSetAdd(waitSet, bt.fd, i, err))
            tool_fail("%s", err.c_str());
        bt.regStamp = client_newStamp();
        bt.stamp = r.rand(1, 1u << 30);
        // With 200 bots, one starts every 5 ms.
        bt.nextMove = start + u32(i * 1000 / r.bots.size());  // starts spread over a second
    }

    bool tty = sys_isTerminal(stdout);
    u32 lastStatus = start, end = start + u32(b.seconds) * 1000;
    stats atStatus;
    std::vector<std::size_t> ready;
    // The signed difference keeps the end time right when the tick count wraps during the run.
    while (!stopWanted && i32(sys_tick() - end) < 0) {
        // Waits 5 ms at most, so the timers below are served even when no packet comes.
        client_waitSetWait(waitSet, 5, ready);
        u32 now = sys_tick();
        for (std::size_t i : ready) {
            serverPacket p;
            // Empties the socket without waiting before going on to the next one.
            while (client_recv(r.bots[i].fd, p, 0)) {
                r.heard = true;
                r.onDatagram(i, p, now);
            }
        }
        // Nobody answers: the bots' own tries are spent, the run says so.
        if (!r.heard && sys_elapsed(now, start) > u32(LOGIN_TRIES) * u32(o.timeoutMs))
            break;
        // Timers run after the datagrams, so a reply that is already here is not counted as
        // missing.
        for (std::size_t i = 0; i < r.bots.size(); ++i)
            r.run(i, now);
        if (tty && sys_elapsed(now, lastStatus) >= 500) {
            // Rates cover the time since the last status line, from the difference to the totals
            // saved then.
            double secs = sys_elapsed(now, lastStatus) / 1000.0;
            // Returns to the start of the line and clears it, so each status overwrites the one
            // before.
            std::printf("\r\x1b[Kbots online %zu/%zu  requests/s %.0f  tick packets/s %.0f  hits %llu  "
                        "replies missing %llu",
                        r.online(now), r.bots.size(), (r.st.sent - atStatus.sent) / secs,
                        (r.st.ticks - atStatus.ticks) / secs, (unsigned long long)r.st.hits,
                        (unsigned long long)r.st.missing);
            std::fflush(stdout);
            atStatus = r.st;
            lastStatus = now;
        }
    }
    u32 now = sys_tick();
    // At least 1 ms, as the rates below divide by it.
    double secs = std::max(1u, sys_elapsed(now, start)) / 1000.0;
    std::size_t loggedIn = 0, failed = 0;
    for (const bot& bt : r.bots) {
        loggedIn += bt.everOnline;
        failed += bt.phase == botPhase::failed;
        client_close(bt.fd);
    }
    client_waitSetFree(waitSet);
    if (tty)
        std::printf("\n");
    std::printf("bots: %zu, logged in %zu, online at the end %zu, failed %zu\n", r.bots.size(),
                loggedIn, r.online(now), failed);
    std::printf("time: %.1f s\n", secs);
    std::printf("requests sent: %llu (%.0f/s)\n", (unsigned long long)r.st.sent, r.st.sent / secs);
    std::printf("tick packets received: %llu (%.0f/s)\n", (unsigned long long)r.st.ticks,
                r.st.ticks / secs);
    std::printf("hits: %llu\n", (unsigned long long)r.st.hits);
    std::printf("warps taken: %llu\n", (unsigned long long)r.st.warps);
    std::printf("logins again after silence: %llu\n", (unsigned long long)r.st.relogins);
    std::printf("replies missing: %llu", (unsigned long long)r.st.missing);
    if (r.st.missing)
        std::printf(" (registration or login %llu, chat %llu, user info %llu)",
                    (unsigned long long)r.st.missingOf[int(replyKind::access)],
                    (unsigned long long)r.st.missingOf[int(replyKind::chat)],
                    (unsigned long long)r.st.missingOf[int(replyKind::userInfo)]);
    std::printf("\n");
    if (!r.heard)
        std::fprintf(stderr, "%s: no reply from %s:%u (is the server running there?)\n", tool_name, o.host.c_str(),
                     unsigned(o.port));
    else if (!r.firstFailure.empty())
        std::fprintf(stderr, "%s: first failure: %s\n", tool_name, r.firstFailure.c_str());
    // Which counts made the run not clean.
    std::string why;
    // Puts a colon before the first reason and commas before the others, as in "not clean: 3
    // replies missing, 2 logins again after silence".
    auto because = [&why](const std::string& what) { why += (why.empty() ? ": " : ", ") + what; };
    if (loggedIn != r.bots.size())
        because(std::to_string(r.bots.size() - loggedIn) + " of " + std::to_string(r.bots.size()) +
                " bots never logged in");
    if (r.st.missing)
        because(std::to_string(r.st.missing) + " replies missing");
    if (r.st.relogins)
        because(std::to_string(r.st.relogins) + " logins again after silence");
    std::printf("%s%s\n", why.empty() ? "clean" : "not clean", why.c_str());
    return why.empty() ? 0 : 1;
}
