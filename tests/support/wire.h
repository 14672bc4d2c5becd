// In-process tests of the world's handlers: the datagrams the server sends,
// captured instead of sent, and expected datagrams written word by word apart
// from the server's own writers.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/types.h"
#include "platform/udp.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/item.h"
#include "world/map.h"
#include "store/store_testing.h"
#include "core/core_testing.h"

namespace wire {

using Bytes = std::vector<u8>;

// What the send hook caught, in order, and where each was going.
inline std::vector<Bytes> sent;
inline std::vector<sys_addr> sentTo;
inline void capture(const u8* data, int len, const sys_addr& to)
{
    sent.emplace_back(data, data + len);
    sentTo.push_back(to);
}

struct Wire {
    Bytes b;
    Wire& w(u32 v)
    {
        b.resize(b.size() + 4);
        le32_write(b.data() + b.size() - 4, v);
        return *this;
    }
    Wire& f(f32 v) { return w(f32_bits(v)); }
    Wire& raw(const u8* p, std::size_t n)
    {
        b.insert(b.end(), p, p + n);
        return *this;
    }
};

// A fresh world of `maps` empty maps, no users, counters at 0, the test clock
// at `now`, and every send captured; all of it undone afterwards.
struct WorldTest : ::testing::Test {
    // The world's handlers run on its owner, the network thread; each test
    // owns it too, from its fixture's start to its end.

    void startWorld(u32 maps, u32 now)
    {
        core_resetForTest();
        server_mapTotal = maps;
        ASSERT_TRUE(game_mapCreate(maps));
        store_resetForTest();
        chat_total = 0;
        item_total = 0;
        sys_tickUseTestClock(now);
        sent.clear();
        sentTo.clear();
        net_replyAddr = sys_addrLoopback(4000);
        net_setSendHook(capture);
    }
    void TearDown() override
    {
        net_setSendHook(nullptr);
        sys_tickUseRealClock();
        game_mapDestroy();
        store_resetForTest();
        core_resetForTest();
    }

    // An online user on `m` (sent tick packets at 127.0.0.1:5000), placed
    // in a frequency unless `m` is not a map.
    static user* online(u32 m, const char* name = "")
    {
        u32 uid;
        user* u = user_add(&uid);
        std::strncpy(reinterpret_cast<char*>(u->name), name, 16);
        u->flags = USER_ONLINE;
        u->map = m;
        u->addr = sys_addrLoopback(5000);
        user_indexName(u);
        map_addUser(m, u);
        return u;
    }
};

}  // namespace wire
