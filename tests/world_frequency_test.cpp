// Frequencies: the first frequency with room takes a user, new ones are
// appended only when all are full, and the console listing's exact text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "platform/memfile.h"
#include "world/frequency.h"
#include "world/map.h"
#include "store/store_testing.h"
#include "core/core_testing.h"
#include "world/world_testing.h"

namespace {

struct WorldFrequency : ::testing::Test {
    void SetUp() override
    {
        core_resetForTest();
        server_mapTotal = 2;
        ASSERT_TRUE(game_mapCreate(2));
        store_resetForTest();
    }
    void TearDown() override
    {
        map_failAllocationsForTest(0);
        game_mapDestroy();
        store_resetForTest();
        core_resetForTest();
    }

    static user* newUser(const char* name = "user")
    {
        u32 uid;
        user* u = user_add(&uid);
        std::strncpy(reinterpret_cast<char*>(u->name), name, 16);
        user_indexName(u);
        return u;
    }
    // `n` users added to map `m` in turn.
    static std::vector<user*> fill(u32 m, int n)
    {
        std::vector<user*> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(newUser());
            map_addUser(m, out.back());
        }
        return out;
    }
    // What the console's listing of every map prints.
    static std::string listing()
    {
        sys_memFile f;
        if (!sys_memOpen(f))
            return "<no memory stream>";
        map_listAll(f.f, false);
        return sys_memClose(f);
    }
};

}  // namespace

TEST_F(WorldFrequency, NineUsersFillOneFrequencyThenStartASecond)
{
    std::vector<user*> us = fill(0, 9);
    const symMap& m = game_map[0];
    ASSERT_EQ(m.frequencyCount, 2);
    frequency* f0 = m.frequencyHead;
    frequency* f1 = f0->next;
    EXPECT_EQ(m.frequencyTail, f1);
    EXPECT_EQ(f1->next, nullptr);
    EXPECT_EQ(f0->userCount, 8u);
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(f0->users[s], us[s]);
        EXPECT_EQ(us[s]->frequency, f0);
    }
    EXPECT_EQ(f1->userCount, 1u);
    EXPECT_EQ(f1->users[0], us[8]);
    EXPECT_EQ(us[8]->frequency, f1);
    // A new frequency starts with an empty chat ring and no items.
    for (int s = 0; s < FREQ_CHATS; ++s)
        EXPECT_EQ(f1->chatCid[s], -1);
    EXPECT_EQ(f1->chatIndex, 0);
    EXPECT_EQ(f1->itemCount, 0u);
    EXPECT_EQ(us[0]->map, 0u);  // the caller keeps `map`
}

TEST_F(WorldFrequency, FreedSlotOfAFullFrequencyIsTakenFirst)
{
    std::vector<user*> us = fill(0, 9);
    frequency* f0 = game_map[0].frequencyHead;
    map_removeUser(0, us[3]);
    EXPECT_EQ(us[3]->frequency, nullptr);
    EXPECT_EQ(f0->users[3], nullptr);
    EXPECT_EQ(f0->userCount, 7u);

    u32 slot = 99;
    EXPECT_EQ(map_findFrequencyWithFreeUser(0, &slot), f0);
    EXPECT_EQ(slot, 3u);
    user* late = newUser();
    map_addUser(0, late);
    EXPECT_EQ(f0->users[3], late);
    EXPECT_EQ(f0->userCount, 8u);
    EXPECT_EQ(game_map[0].frequencyCount, 2);
}

// Seats freed far down a long list and then nearer its head are taken
// nearest the head first, then the farther one, then a new frequency.
TEST_F(WorldFrequency, FreedSeatsAreRetakenInListOrderWhateverOrderTheyFreed)
{
    std::vector<user*> us = fill(0, 8 * 40);
    std::vector<frequency*> fs;
    for (frequency* f = game_map[0].frequencyHead; f; f = f->next)
        fs.push_back(f);
    ASSERT_EQ(fs.size(), 40u);
    map_removeUser(0, us[8 * 30 + 6]);
    map_removeUser(0, us[8 * 2 + 1]);
    map_removeUser(0, us[8 * 17 + 0]);
    for (auto [freq, seat] : {std::pair{2, 1}, {17, 0}, {30, 6}}) {
        user* u = newUser();
        map_addUser(0, u);
        EXPECT_EQ(u->frequency, fs[freq]);
        EXPECT_EQ(fs[freq]->users[seat], u);
    }
    user* u = newUser();
    map_addUser(0, u);
    EXPECT_EQ(game_map[0].frequencyCount, 41);
    EXPECT_EQ(u->frequency, game_map[0].frequencyTail);
}

TEST_F(WorldFrequency, EmptiedFrequencyKeepsItsRingAndItemsAndTakesTheNextUser)
{
    std::vector<user*> us = fill(0, 9);
    frequency* f0 = game_map[0].frequencyHead;
    f0->chatCid[0] = 41;
    f0->items[2] = item{1, 5, 7, 1.0f, 2.0f, 1, 0};
    f0->itemCount = 1;
    for (int i = 0; i < 8; ++i)
        map_removeUser(0, us[i]);
    EXPECT_EQ(f0->userCount, 0u);
    user* next = newUser();
    map_addUser(0, next);
    EXPECT_EQ(next->frequency, f0);
    EXPECT_EQ(f0->users[0], next);
    EXPECT_EQ(f0->chatCid[0], 41);
    EXPECT_EQ(f0->items[2].id, 7);
    EXPECT_EQ(game_map[0].frequencyCount, 2);
}

TEST_F(WorldFrequency, AddUserIgnoresUnknownMapsAndUsersAlreadyPlaced)
{
    user* u = newUser();
    for (u32 bad : {2u, 0x80000000u, 0xFFFFFFFFu}) {
        map_addUser(bad, u);
        EXPECT_EQ(u->frequency, nullptr) << bad;
    }
    u32 slot = 77;
    EXPECT_EQ(map_findFrequencyWithFreeUser(0, &slot), nullptr);
    EXPECT_EQ(slot, 77u);

    map_addUser(0, u);
    frequency* f = u->frequency;
    ASSERT_NE(f, nullptr);
    map_addUser(0, u);
    map_addUser(1, u);
    EXPECT_EQ(u->frequency, f);
    EXPECT_EQ(f->userCount, 1u);
    EXPECT_EQ(game_map[1].frequencyHead, nullptr);

    map_removeUser(0, u);
    map_removeUser(0, u);  // already in none: nothing happens
    EXPECT_EQ(f->userCount, 0u);
    map_addUser(1, u);
    EXPECT_EQ(u->frequency, game_map[1].frequencyHead);
    EXPECT_EQ(f->userCount, 0u);
}

// A frequency that cannot be allocated leaves the user in none and the map's
// list as it was; the next attempt succeeds.
TEST_F(WorldFrequency, FailedAllocationRefusesOnlyThatPlacement)
{
    user* u = newUser();
    map_failAllocationsForTest(1);
    map_addUser(0, u);
    EXPECT_EQ(u->frequency, nullptr);
    EXPECT_EQ(game_map[0].frequencyCount, 0);
    EXPECT_EQ(game_map[0].frequencyHead, nullptr);
    map_addUser(0, u);
    EXPECT_NE(u->frequency, nullptr);
    EXPECT_EQ(game_map[0].frequencyCount, 1);
}

TEST_F(WorldFrequency, ListingText)
{
    EXPECT_EQ(listing(), "  Map: 0\n  Map: 1\n  Total maps: 2\n");

    user* alice = newUser("alice");
    user* bob = newUser("bob");
    map_addUser(0, alice);
    map_addUser(0, bob);
    std::vector<user*> rest = fill(0, 7);  // six more fill frequency 0, one opens frequency 1
    for (user* u : rest)
        if (u->frequency == game_map[0].frequencyHead)
            map_removeUser(0, u);
    map_removeUser(0, alice);  // slot 0 empty, slot 1 bob
    frequency* f0 = game_map[0].frequencyHead;
    f0->items[0] = item{1, 0, 7, 0.0f, 0.0f, 2, 0};
    f0->items[1] = item{0, 0, 8, 0.0f, 0.0f, 1, 0};  // inactive: not listed
    f0->items[19] = item{1, 0, -1, 0.0f, 0.0f, -5, 0};
    frequency* f1 = f0->next;
    map_removeUser(0, f1->users[0]);

    EXPECT_EQ(listing(),
              "  Map: 0\n"
              "    Freq: 0\n"
              "      U:bob\n"
              "      I:7:2, -1:-5, \n"
              "    Freq: 1\n"
              "      I:\n"
              "  Map: 1\n"
              "  Total maps: 2\n");
}
