// Datagrams into the parse and the dispatch of a server running in-process on
// the test clock. Every input starts from the same world: two maps (the first
// with heights, a wall and two warps, one of them to a map that does not
// exist), three registered and logged-in users, one of them frozen.
//
// The input is a sequence of chunks: a control byte, a length byte and that
// many bytes of datagram (at most 256, as the socket delivers). The control
// byte lets the fuzzer reach the handlers behind the session check without
// guessing tokens:
//   bits 0-1  0: send as given; 1-3: stamp the header uid and, when the flags
//             announce a Hash that the datagram holds, the token of user 0-2
//   bit  2    send from that user's own address (else from a stranger)
//   bits 3-4  then advance the clock by 0, 37, 1000 or 4001 ms and run the
//             tick when it is due
// After every input the registry and the frequencies are checked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "fuzz_common.h"
#include "net/loop.h"
#include "net/packet.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "core/core_testing.h"
#include "net/net_testing.h"

namespace {

constexpr int PLAYERS = 3;
constexpr u32 START = 0xFFFFF000u;  // the tick count wraps within the first seconds

struct Player {
    u32 uid = NET_NO_USER;
    u8 token[8] = {};
    sys_addr addr{};
};
Player players[PLAYERS];
u32 lastType = 0;

void check(bool ok, const char* what) { fuzz_check(ok, what); }

// Every reply passes here. A login reply hands out a new token, which the
// harness keeps so that later chunks can use it.
void capture(const u8* data, int len, const sys_addr&)
{
    check(len >= NET_HEADER_SIZE && len <= NET_MAX_DATAGRAM, "reply length");
    lastType = le32_read(data + 12);
    if (lastType == TYPE_LOGINOK && len >= 28) {
        u32 uid = le32_read(data + 8);
        for (Player& p : players)
            if (p.uid == uid)
                std::memcpy(p.token, data + 20, 8);
    }
}

struct Wire {
    std::vector<u8> b;
    Wire(u32 stamp, u32 type, u32 flags)
    {
        for (u32 v : {0u, stamp, NET_NO_USER, type, flags})
            w(v);
    }
    Wire& w(u32 v)
    {
        b.resize(b.size() + 4);
        le32_write(b.data() + b.size() - 4, v);
        return *this;
    }
    Wire& text(const char* s, std::size_t size)
    {
        std::size_t at = b.size();
        b.resize(at + size);
        std::strncpy(reinterpret_cast<char*>(&b[at]), s, size);
        return *this;
    }
};

void handle(const std::vector<u8>& d, const sys_addr& from)
{
    net_handleDatagram(d.data(), int(d.size()), from);
}

std::vector<u8> mapBytes()
{
    const u16 w = 8, h = 8;
    std::vector<u8> m{u8(w), 0, u8(h), 0};
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            m.push_back(i == 4 && j < 6 ? 255 : u8((i + j) % 5));
    const struct {
        u16 x, y;
        u32 map;
        f32 tx, ty;
    } warps[] = {{6, 6, 1, 2.5f, 2.5f}, {1, 6, 7, 1.5f, 1.5f}};
    m.push_back(2);
    m.push_back(0);
    for (const auto& wp : warps) {
        u8 rec[WARP_RECORD_SIZE];
        le32_write(rec, 1);
        le16_write(rec + 4, wp.x);
        le16_write(rec + 6, wp.y);
        le32_write(rec + 8, wp.map);
        lef32_write(rec + 12, wp.tx);
        lef32_write(rec + 16, wp.ty);
        m.insert(m.end(), rec, rec + WARP_RECORD_SIZE);
    }
    return m;
}

void buildWorld()
{
    core_resetForTest();
    server_mapTotal = 2;
    check(game_mapCreate(2), "maps");
    static const std::vector<u8> map0 = mapBytes();
    symMap_loadBytes(&game_map[0], map0.data(), map0.size());
    store_resetForTest();
    item_total = 0;
    chat_total = 0;
    sys_tickSet(START);
    net_loopStart(START);

    static const char* const names[PLAYERS] = {"alpha", "bravo", "charlie"};
    for (int i = 0; i < PLAYERS; ++i) {
        Player& p = players[i];
        p = Player{};
        p.addr = sys_addrMake(u32(0x0100007F + (i << 24)), u16(4000 + i));
        Wire reg(1, TYPE_REGISTER, FIELD_NAME | FIELD_PASSWORD);
        reg.text(names[i], 16).text("secret", 16);
        handle(reg.b, p.addr);
        check(lastType == TYPE_REGISTERED, "registration");
        p.uid = user_findByName(reinterpret_cast<const u8*>(names[i]))->uid;
        Wire in(2, TYPE_LOGIN, FIELD_VERSION | FIELD_NAME | FIELD_PASSWORD);
        in.w(1).text(names[i], 16).text("secret", 16);
        handle(in.b, p.addr);
        check(lastType == TYPE_LOGINOK, "login");
    }
    user_find(players[2].uid)->flags |= USER_FROZEN;
}

// Offset of the Hash field in a datagram with these flags.
int hashOffset(u32 flags)
{
    int at = NET_HEADER_SIZE;
    for (u32 bit = 0x80000000u; bit > FIELD_HASH; bit >>= 1)
        if (flags & bit)
            at += net_fieldSize(bit);
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The server reports on standard output; keep the fuzzer's output readable.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    sys_tickUseTestClock(START);
    net_setSendHook(capture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size)
{
    buildWorld();
    const sys_addr stranger = sys_addrMake(0x0A00330Bu, 5555);
    std::size_t at = 0;
    while (at + 2 <= size) {
        const u8 control = data[at];
        std::size_t len = data[at + 1];
        at += 2;
        if (len > size - at)
            len = size - at;
        std::vector<u8> d(data + at, data + at + len);
        at += len;

        const int who = control & 3;
        const Player* p = who ? &players[who - 1] : nullptr;
        if (p && d.size() >= NET_HEADER_SIZE) {
            le32_write(&d[8], p->uid);
            const u32 flags = le32_read(&d[16]);
            const int h = hashOffset(flags);
            if ((flags & FIELD_HASH) && std::size_t(h) + 8 <= d.size())
                std::memcpy(&d[std::size_t(h)], p->token, 8);
        }
        handle(d, p && (control & 4) ? p->addr : stranger);

        static const u32 steps[4] = {0, 37, 1000, 4001};
        if (u32 step = steps[(control >> 3) & 3]) {
            sys_tickAdvance(step);
            net_tickIfDue(sys_tick());
        }
    }
    fuzz_checkWorld();
    return 0;
}
