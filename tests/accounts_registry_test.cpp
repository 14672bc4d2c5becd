// The user registry: ids, the uid trie, the list, the name index measured
// against a walk of the list, refused allocations and leaving.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "core/config.h"
#include "world/frequency.h"
#include "world/map.h"
#include "accounts/accounts_testing.h"
#include "core/core_testing.h"

namespace {

using Name = std::array<u8, 16>;

Name nameOf(const char* text, std::size_t len)
{
    Name n{};
    std::memcpy(n.data(), text, len);
    return n;
}
Name nameOf(const char* text) { return nameOf(text, std::strlen(text)); }

struct AccountsRegistry : ::testing::Test {
    void SetUp() override { user_resetForTest(); }
    void TearDown() override { user_resetForTest(); }

    static user* add(const Name& name)
    {
        u32 uid = 0;
        user* u = user_add(&uid);
        EXPECT_NE(u, nullptr);
        std::memcpy(u->name, name.data(), 16);
        user_indexName(u);
        return u;
    }
    static std::vector<user*> listed()
    {
        std::vector<user*> out;
        for (user* u = user_root; u; u = u->next)
            out.push_back(u);
        return out;
    }
};

// What user_findByName must give: the list walked from the root, the first
// name equal over 16 bytes up to and including the first NUL.
user* walkFind(const u8* name)
{
    for (user* u = user_root; u; u = u->next)
        if (std::strncmp(reinterpret_cast<const char*>(u->name), reinterpret_cast<const char*>(name), 16) == 0)
            return u;
    return nullptr;
}

TEST_F(AccountsRegistry, IdsCountFromZeroInListOrder)
{
    EXPECT_EQ(user_find(0), nullptr);
    std::vector<user*> made;
    for (u32 i = 0; i < 10; ++i) {
        u32 uid = 77;
        user* u = user_add(&uid);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(uid, i);
        EXPECT_EQ(u->uid, i);
        // Every field but the uid starts at zero.
        user blank{};
        blank.uid = i;
        EXPECT_EQ(std::memcmp(u, &blank, sizeof blank), 0);
        made.push_back(u);
    }
    EXPECT_EQ(user_total, 10u);
    EXPECT_EQ(listed(), made);
    EXPECT_EQ(user_root, made.front());
    EXPECT_EQ(user_tail, made.back());
    for (u32 i = 0; i < 10; ++i)
        EXPECT_EQ(user_find(i), made[i]);
    EXPECT_EQ(user_find(10), nullptr);
    // An id never handed out is not found, and looking creates no node: all
    // ids so far have bit 31 clear, so the root has no `one` child.
    EXPECT_EQ(user_find(0xFFFFFFFE), nullptr);
    EXPECT_EQ(treeNode_root.one, nullptr);
}

TEST_F(AccountsRegistry, TrieHasThirtyTwoLevelsChosenFromBit31Down)
{
    const u32 keys[] = {0, 5, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xDEADBEEF};
    for (u32 key : keys) {
        treeNode* end = tree_add(key);
        ASSERT_NE(end, nullptr);
        ASSERT_NE(end->leaf, nullptr);
        EXPECT_EQ(end->leaf->key, key);
        EXPECT_EQ(end->leaf->value, nullptr);
    }
    for (u32 key : keys) {
        // Walk the bits by hand: the node at depth 32 holds the leaf, the
        // ones above hold none.
        treeNode* node = &treeNode_root;
        for (int bit = 31; bit >= 0; --bit) {
            EXPECT_EQ(node->leaf, nullptr);
            EXPECT_EQ(treeNode_find(&treeNode_root, key, u8(31 - bit)), node);
            node = ((key >> bit) & 1) ? node->one : node->zero;
            ASSERT_NE(node, nullptr) << std::hex << key << " bit " << bit;
        }
        ASSERT_NE(node->leaf, nullptr);
        EXPECT_EQ(node->leaf->key, key);
        EXPECT_EQ(tree_find(key), node);
        EXPECT_EQ(treeNode_add(&treeNode_root, key, 32), node);  // the path exists: nothing new
    }
    // 4 and 5 share the path down to depth 31 and part there.
    treeNode* parent = treeNode_find(&treeNode_root, 4, 31);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->zero, tree_find(4));
    EXPECT_EQ(parent->one, tree_find(5));
    EXPECT_EQ(tree_find(6), nullptr);
    EXPECT_EQ(tree_find(0xFFFFFFFE), nullptr);
    // A leaf whose value is still none resolves to no user.
    EXPECT_EQ(user_find(0xDEADBEEF), nullptr);
}

TEST_F(AccountsRegistry, FindByNameCases)
{
    user* bob = add(nameOf("Bob"));
    user* ann = add(nameOf("ann\0xyz", 7));          // bytes after the NUL stay but do not count
    user* full = add(nameOf("sixteen-bytes-ab", 16));  // no NUL at all
    user* bob2 = add(nameOf("Bob"));
    struct Case {
        Name query;
        user* expected;
    };
    const Case cases[] = {
        {nameOf("Bob"), bob},  // the first created of two
        {nameOf("bob"), nullptr},
        {nameOf("Bo"), nullptr},
        {nameOf("Bob\0junk", 8), bob},
        {nameOf("ann"), ann},
        {nameOf("ann\0abc", 7), ann},
        {nameOf("sixteen-bytes-ab", 16), full},
        {nameOf("sixteen-bytes-a"), nullptr},
        {nameOf(""), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(user_findByName(c.query.data()), c.expected) << c.query.data();
        EXPECT_EQ(user_findByName(c.query.data()), walkFind(c.query.data()));
    }
    EXPECT_EQ(user_findByName(nullptr), nullptr);
    // Words: the first 16 characters count, so a longer word finds a 16-byte name.
    EXPECT_EQ(user_findByWord("Bob"), bob);
    EXPECT_EQ(user_findByWord("sixteen-bytes-ab"), full);
    EXPECT_EQ(user_findByWord("sixteen-bytes-abXYZ"), full);
    EXPECT_EQ(user_findByWord("sixteen-bytes-a"), nullptr);
    EXPECT_EQ(user_findByWord(nullptr), nullptr);
    // The second of the two is found by its name once the first has another.
    user_setName(bob, nameOf("Robert").data());
    EXPECT_EQ(user_findByName(nameOf("Bob").data()), bob2);
    EXPECT_EQ(user_findByWord("Bob"), bob2);
}

TEST_F(AccountsRegistry, FindByNameOnEmptyRegistryAndFreshRecords)
{
    EXPECT_EQ(user_findByName(nameOf("").data()), nullptr);
    EXPECT_EQ(user_findByWord("x"), nullptr);
    // A record just added has the empty name until its caller fills it.
    u32 uid;
    user* u = user_add(&uid);
    EXPECT_EQ(user_findByName(nameOf("").data()), u);
    std::memcpy(u->name, "carol", 5);
    user_indexName(u);
    EXPECT_EQ(user_findByName(nameOf("").data()), nullptr);
    EXPECT_EQ(user_findByWord("carol"), u);
}

TEST_F(AccountsRegistry, SetNameKeepsTheFirstCreatedFirst)
{
    user* a = add(nameOf("alice"));
    user* b = add(nameOf("bob"));
    user* c = add(nameOf("alice"));
    user_setName(a, nameOf("zed").data());
    EXPECT_EQ(user_findByWord("alice"), c);
    EXPECT_EQ(user_findByWord("zed"), a);
    user_setName(b, nameOf("alice").data());
    EXPECT_EQ(user_findByWord("alice"), b);
    EXPECT_EQ(user_findByWord("bob"), nullptr);
    // Renamed back, the oldest wins again: order is creation, not renaming.
    user_setName(a, nameOf("alice").data());
    EXPECT_EQ(user_findByWord("alice"), a);
    user_setName(a, nameOf("alice").data());  // to its own name: no change
    EXPECT_EQ(user_findByWord("alice"), a);
    EXPECT_EQ(user_findByWord("zed"), nullptr);
    EXPECT_EQ(std::memcmp(a->name, "alice\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    // A record outside the registry is only renamed.
    user scratch{};
    user_setName(&scratch, nameOf("ghost").data());
    EXPECT_EQ(std::memcmp(scratch.name, "ghost", 6), 0);
    EXPECT_EQ(user_findByWord("ghost"), nullptr);
}

// Many users over few names, renamed at random: after every step each name
// is found exactly as a walk of the list finds it.
TEST_F(AccountsRegistry, NameIndexAgreesWithTheListWalk)
{
    std::mt19937 rng(12345);
    const Name pool[] = {
        nameOf("a"),          nameOf("b"),          nameOf("ab"),  nameOf("a\0b", 3), nameOf(""),
        nameOf("ABCDEFGHIJKLMNOP", 16), nameOf("ABCDEFGHIJKLMNO"), nameOf("Ab"), nameOf("zz\0zz", 5),
    };
    const int names = int(std::size(pool));
    std::vector<user*> users;
    for (int i = 0; i < 300; ++i)
        users.push_back(add(pool[rng() % names]));
    for (int step = 0; step < 3000; ++step) {
        user* u = users[rng() % users.size()];
        if (step % 10 == 0)
            users.push_back(add(pool[rng() % names]));
        else
            user_setName(u, pool[rng() % names].data());
        for (const Name& q : pool)
            ASSERT_EQ(user_findByName(q.data()), walkFind(q.data())) << "step " << step;
    }
}

TEST_F(AccountsRegistry, RefusedAllocationLeavesTheRegistryAsItWas)
{
    user* a = add(nameOf("a"));
    user_failAllocationsForTest(2);
    for (int i = 0; i < 2; ++i) {
        u32 uid = 1234;
        EXPECT_EQ(user_add(&uid), nullptr);
        EXPECT_EQ(uid, 1234u);
        EXPECT_EQ(user_total, 1u);
        EXPECT_EQ(user_tail, a);
        EXPECT_EQ(a->next, nullptr);
        EXPECT_EQ(user_find(1), nullptr);
    }
    u32 uid;
    user* b = user_add(&uid);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(uid, 1u);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(user_find(1), b);
}

// When the name index cannot grow, lookups fall back to walking the list and
// stay right; the index is rebuilt once memory is there again.
TEST_F(AccountsRegistry, NameIndexWithoutMemoryStillAnswersLikeTheWalk)
{
    std::vector<user*> users;
    for (int i = 0; i < 100; ++i)
        users.push_back(add(nameOf("dup")));
    // Each rename starts a chain of its own; one of them needs a larger table,
    // and that growth is refused.
    int renamed = 0;
    bool lost = false;
    for (; renamed < 100 && !lost; ++renamed) {
        const std::size_t before = user_memoryBytes();
        user_failAllocationsForTest(1);
        user_setName(users[renamed], nameOf(("n" + std::to_string(renamed)).c_str()).data());
        user_failAllocationsForTest(0);
        lost = user_memoryBytes() < before;  // the table was given up
    }
    ASSERT_TRUE(lost);
    std::vector<std::string> queries = {"dup", "filler", "missing", "n" + std::to_string(renamed)};
    for (int i = 0; i < renamed; ++i)
        queries.push_back("n" + std::to_string(i));
    auto agrees = [&](const char* when) {
        for (const std::string& q : queries)
            EXPECT_EQ(user_findByWord(q.c_str()), walkFind(nameOf(q.c_str()).data())) << q << " " << when;
    };
    agrees("just after the loss");
    user_setName(users[0], nameOf("n1").data());
    user_setName(users[2], nameOf("dup").data());
    user_setName(users[renamed], nameOf("n0").data());
    agrees("without the index");
    // Enough new records to start a new chunk of records, which rebuilds it.
    while (user_total % 4096 != 0)
        add(nameOf("filler"));
    add(nameOf("filler"));
    agrees("after the rebuild");
    user_setName(users[1], nameOf("n5").data());
    user_setName(users[0], nameOf("dup").data());
    agrees("renamed after the rebuild");
}

struct AccountsLeave : AccountsRegistry {
    void SetUp() override
    {
        AccountsRegistry::SetUp();
        core_resetForTest();
        server_mapTotal = 1;
        ASSERT_TRUE(game_mapCreate(1));
    }
    void TearDown() override
    {
        game_mapDestroy();
        core_resetForTest();
        AccountsRegistry::TearDown();
    }
};

TEST_F(AccountsLeave, OnlyAnOnlineUserLeaves)
{
    user* online = add(nameOf("on"));
    user* offline = add(nameOf("off"));
    user* nowhere = add(nameOf("nowhere"));
    online->flags = USER_ONLINE | USER_BANNED | USER_FROZEN | 0x80;
    map_addUser(0, online);
    map_addUser(0, offline);  // the console can place an offline user
    nowhere->flags = USER_ONLINE | USER_FROZEN;
    frequency* f = online->frequency;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->userCount, 2u);

    user_leave(offline);
    EXPECT_EQ(offline->flags, 0);
    EXPECT_EQ(offline->frequency, f);
    EXPECT_EQ(f->userCount, 2u);

    user_leave(online);
    EXPECT_EQ(online->flags, USER_BANNED | USER_FROZEN | 0x80);
    EXPECT_EQ(online->frequency, nullptr);
    EXPECT_EQ(f->users[0], nullptr);
    EXPECT_EQ(f->userCount, 1u);

    user_leave(nowhere);
    EXPECT_EQ(nowhere->flags, USER_FROZEN);
    user_leave(nullptr);

    // Leaving removes nothing from the registry.
    EXPECT_EQ(user_total, 3u);
    EXPECT_EQ(user_find(0), online);
    EXPECT_EQ(user_findByWord("on"), online);
    EXPECT_EQ(listed().size(), 3u);
}

// The online list holds each user entered once, in uid order whatever the
// order of the logins; a user dropped by its reader (the world tick, once the
// user is offline) is entered again by its next login.
TEST_F(AccountsLeave, OnlineListHoldsLoginsOnceInUidOrder)
{
    std::vector<user*> us;
    for (const char* n : {"u0", "u1", "u2", "u3", "u4"})
        us.push_back(add(nameOf(n)));
    for (int i : {2, 0, 3, 2})
        user_setOnline(us[i]);
    EXPECT_EQ(user_onlineList(), (std::vector<user*>{us[0], us[2], us[3]}));
    for (int i : {4, 1, 0})
        user_setOnline(us[i]);
    EXPECT_EQ(user_onlineList(), (std::vector<user*>{us[0], us[1], us[2], us[3], us[4]}));

    user_leave(us[1]);
    EXPECT_EQ(us[1]->flags & USER_ONLINE, 0);
    user_setOnline(us[1]);  // back before anyone dropped it: still once
    EXPECT_EQ(user_onlineList().size(), 5u);

    std::vector<user*>& list = user_onlineList();
    list.erase(list.begin() + 2);  // the reader drops u2
    us[2]->listed = 0;
    user_setOnline(us[2]);
    EXPECT_EQ(user_onlineList(), (std::vector<user*>{us[0], us[1], us[2], us[3], us[4]}));
}

}  // namespace
