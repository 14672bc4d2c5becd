// The user registry: records in creation order, the 32-level uid trie and the
// name index.
//
// Memory: records, trie nodes and leaves are cut from large chunks, so an
// account costs its record (with three words of name links), its leaf, about
// two trie nodes (consecutive ids share the upper levels) and one or two words
// of the name table: about 240 bytes, with no per-object allocator overhead.
//
// Name index: every record is in exactly one name chain, the users whose names
// are equal (compared as user_findByName compares them), linked in increasing
// uid and closed into a ring. An open-addressing table (linear probing) holds
// the uid of the head of each chain, so the head is always the first-created
// user of that name, which is what a walk of the list from user_root finds.
// Records of chunk k hold uids k * SLOTS_PER_CHUNK onwards, so a uid leads to
// its record in two steps inside the index; lookups by the outside world still
// go through the trie.
#include "accounts/user.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/events.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "core/owner.h"
#include "accounts/accounts_testing.h"

u32 user_total = 0;
user* user_root = nullptr;
user* user_tail = nullptr;
treeNode treeNode_root = {};

namespace {

constexpr u32 NONE = 0xFFFFFFFF;

// Registry memory, counted (user_memoryBytes).
void* allocate(std::size_t size);
void release(void* p, std::size_t size);
bool refusedForTest();

// Trie nodes and leaves: handed out from chunks that are never given back.
template <class T, std::size_t N>
struct pool {
    struct chunk {
        chunk* prev;
        T items[N];
    };
    chunk* last = nullptr;
    std::size_t used = N;  // items taken from `last`

    // Makes sure the next `n` takes (n <= N) cannot fail.
    bool reserve(std::size_t n)
    {
        if (N - used >= n)
            return true;
        chunk* c = static_cast<chunk*>(allocate(sizeof(chunk)));
        if (!c)
            return false;
        c->prev = last;
        last = c;
        used = 0;
        return true;
    }
    // A zeroed item, or nullptr when memory cannot be had.
    T* take()
    {
        if (!reserve(1))
            return nullptr;
        T* t = &last->items[used++];
        *t = T{};
        return t;
    }
    void clear()
    {
        while (last) {
            chunk* prev = last->prev;
            release(last, sizeof(chunk));
            last = prev;
        }
        used = N;
    }
};

// A record with the links of its name chain.
struct userSlot {
    user rec;
    u32 nameNext;  // ring of the same name in increasing uid; NONE while not indexed
    u32 namePrev;
    u32 nameHash;  // hash of the name under which the record is indexed
};

constexpr u32 SLOT_SHIFT = 12;
constexpr u32 SLOTS_PER_CHUNK = 1u << SLOT_SHIFT;

// The registry's own state, one record, beside the list and the tree it
// exports (user_root, user_tail, user_total, treeNode_root).
struct registry_state {
    int failAllocations = 0;    // test hook: requests for memory still to refuse
    std::size_t bytesHeld = 0;  // registry memory taken from the allocator
    pool<treeNode, 4096> nodes;
    pool<treeLeaf, 4096> leaves;
    userSlot** slotChunk = nullptr;  // chunk k holds uids k * SLOTS_PER_CHUNK onwards
    u32 slotChunkCount = 0;
    u32 slotChunkCapacity = 0;
    // The name table.
    u32* nameTable = nullptr;    // head uid of each chain, NONE for a free entry
    u32 nameTableMask = 0;       // capacity - 1; the capacity is a power of two
    u32 nameTableUsed = 0;
    bool nameIndexLost = false;  // memory for the table could not be had: lookups walk the list
    u64 nameSeed = 0;
    // Who is online.
    std::vector<user*> onlineUsers;    // uid order
    std::vector<user*> onlineJoining;  // logins since the last merge, any order
    std::vector<user*> onlineMerged;   // room for the next merge
};
registry_state registry;

void* allocate(std::size_t size)
{
    void* p = std::malloc(size);
    if (p)
        registry.bytesHeld += size;
    return p;
}

void release(void* p, std::size_t size)
{
    if (p) {
        std::free(p);
        registry.bytesHeld -= size;
    }
}

bool refusedForTest()
{
    if (registry.failAllocations <= 0)
        return false;
    --registry.failAllocations;
    return true;
}

userSlot& slotAt(u32 uid) { return registry.slotChunk[uid >> SLOT_SHIFT][uid & (SLOTS_PER_CHUNK - 1)]; }

// The slot of a record in the registry, or nullptr for a record that is not
// one of ours (a scratch record of a tool or a test).
userSlot* slotOf(user* u)
{
    if (!u || u->uid >= user_total)
        return nullptr;
    userSlot& s = slotAt(u->uid);
    return &s.rec == u ? &s : nullptr;
}

// Makes sure the record of `uid` has a slot.
bool reserveSlot(u32 uid)
{
    u32 k = uid >> SLOT_SHIFT;
    if (k < registry.slotChunkCount)
        return true;
    if (registry.slotChunkCount == registry.slotChunkCapacity) {
        u32 capacity = registry.slotChunkCapacity ? registry.slotChunkCapacity * 2 : 64;
        auto* grown = static_cast<userSlot**>(allocate(capacity * sizeof(userSlot*)));
        if (!grown)
            return false;
        if (registry.slotChunkCount)
            std::memcpy(grown, registry.slotChunk, registry.slotChunkCount * sizeof(userSlot*));
        release(registry.slotChunk, registry.slotChunkCapacity * sizeof(userSlot*));
        registry.slotChunk = grown;
        registry.slotChunkCapacity = capacity;
    }
    auto* c = static_cast<userSlot*>(allocate(SLOTS_PER_CHUNK * sizeof(userSlot)));
    if (!c)
        return false;
    registry.slotChunk[registry.slotChunkCount++] = c;
    return true;
}

// ---- the name table ----


// The name as the comparison sees it: its bytes up to the first NUL, zeros after.
void nameKey(const u8* name, u8 key[16])
{
    int i = 0;
    for (; i < 16 && name[i]; ++i)
        key[i] = name[i];
    for (; i < 16; ++i)
        key[i] = 0;
}

bool namesEqual(const u8* a, const u8* b)
{
    for (int i = 0; i < 16; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

// Seeded from the kernel so that clients cannot choose names that collide.
u32 nameHashOf(const u8 key[16])
{
    u64 a, b;
    std::memcpy(&a, key, 8);
    std::memcpy(&b, key + 8, 8);
    u64 h = (a ^ registry.nameSeed) * 0x9E3779B97F4A7C15ull;
    h ^= (b + (registry.nameSeed >> 7) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return u32(h);
}

// Table position of the chain whose head carries `key`, or NONE.
u32 findChain(const u8 key[16], u32 hash)
{
    if (!registry.nameTable)
        return NONE;
    for (u32 i = hash & registry.nameTableMask;; i = (i + 1) & registry.nameTableMask) {
        u32 head = registry.nameTable[i];
        if (head == NONE)
            return NONE;
        const userSlot& s = slotAt(head);
        if (s.nameHash == hash && namesEqual(s.rec.name, key))
            return i;
    }
}

// Table position that holds `uid` as a chain head, or NONE.
u32 findHead(u32 uid, u32 hash)
{
    if (!registry.nameTable)
        return NONE;
    for (u32 i = hash & registry.nameTableMask;; i = (i + 1) & registry.nameTableMask) {
        if (registry.nameTable[i] == NONE)
            return NONE;
        if (registry.nameTable[i] == uid)
            return i;
    }
}

void placeHead(u32* table, u32 mask, u32 uid)
{
    u32 i = slotAt(uid).nameHash & mask;
    while (table[i] != NONE)
        i = (i + 1) & mask;
    table[i] = uid;
}

bool resizeTable(u32 capacity)
{
    if (refusedForTest())
        return false;
    auto* table = static_cast<u32*>(allocate(std::size_t(capacity) * sizeof(u32)));
    if (!table)
        return false;
    std::memset(table, 0xFF, std::size_t(capacity) * sizeof(u32));
    for (u32 i = 0; registry.nameTable && i <= registry.nameTableMask; ++i)
        if (registry.nameTable[i] != NONE)
            placeHead(table, capacity - 1, registry.nameTable[i]);
    release(registry.nameTable, registry.nameTable ? (std::size_t(registry.nameTableMask) + 1) * sizeof(u32) : 0);
    registry.nameTable = table;
    registry.nameTableMask = capacity - 1;
    return true;
}

// Gives up the table; from now on lookups walk the list.
void loseIndex()
{
    release(registry.nameTable, registry.nameTable ? (std::size_t(registry.nameTableMask) + 1) * sizeof(u32) : 0);
    registry.nameTable = nullptr;
    registry.nameTableMask = 0;
    registry.nameTableUsed = 0;
    registry.nameIndexLost = true;
}

// The seed is drawn before the first name is hashed: a hash taken with
// another seed would put its chain where no lookup finds it.
void seedNames()
{
    if (registry.nameSeed == 0 && !sys_random(&registry.nameSeed, sizeof registry.nameSeed))
        registry.nameSeed = 0x5EEDu;
}

// Room for one more chain, the table kept at most half full.
bool roomForChain()
{
    if (!registry.nameTable)
        return resizeTable(64);
    u64 capacity = u64(registry.nameTableMask) + 1;
    if (u64(registry.nameTableUsed + 1) * 2 <= capacity)
        return true;
    return capacity < (u64(1) << 31) && resizeTable(u32(capacity * 2));
}

void eraseAt(u32 pos)
{
    registry.nameTable[pos] = NONE;
    --registry.nameTableUsed;
    // Shift later entries of the probe run back so that none is cut off from
    // its home position.
    u32 hole = pos;
    for (u32 i = (pos + 1) & registry.nameTableMask; registry.nameTable[i] != NONE; i = (i + 1) & registry.nameTableMask) {
        u32 home = slotAt(registry.nameTable[i]).nameHash & registry.nameTableMask;
        if (((i - home) & registry.nameTableMask) >= ((i - hole) & registry.nameTableMask)) {
            registry.nameTable[hole] = registry.nameTable[i];
            registry.nameTable[i] = NONE;
            hole = i;
        }
    }
}

// Puts `uid` between the ring neighbours `prev` and `next`.
void linkBetween(u32 uid, u32 prev, u32 next)
{
    userSlot& s = slotAt(uid);
    s.namePrev = prev;
    s.nameNext = next;
    slotAt(prev).nameNext = uid;
    slotAt(next).namePrev = uid;
}

// Enters a record that is in no chain into the chain of its current name.
void linkName(u32 uid)
{
    if (registry.nameIndexLost)
        return;
    seedNames();
    userSlot& s = slotAt(uid);
    u8 key[16];
    nameKey(s.rec.name, key);
    s.nameHash = nameHashOf(key);
    u32 pos = findChain(key, s.nameHash);
    if (pos == NONE) {
        if (!roomForChain()) {
            loseIndex();
            return;
        }
        s.nameNext = s.namePrev = uid;
        placeHead(registry.nameTable, registry.nameTableMask, uid);
        ++registry.nameTableUsed;
        return;
    }
    u32 head = registry.nameTable[pos];
    u32 tail = slotAt(head).namePrev;
    if (uid > tail || uid < head) {
        linkBetween(uid, tail, head);
        if (uid < head)
            registry.nameTable[pos] = uid;
        return;
    }
    u32 p = tail;
    while (p > uid)
        p = slotAt(p).namePrev;
    linkBetween(uid, p, slotAt(p).nameNext);
}

// Takes a record out of its chain, if it is in one.
void unlinkName(u32 uid)
{
    userSlot& s = slotAt(uid);
    if (s.nameNext == NONE || registry.nameIndexLost)
        return;
    u32 pos = findHead(uid, s.nameHash);
    if (s.nameNext == uid) {
        if (pos != NONE)
            eraseAt(pos);
    } else {
        slotAt(s.namePrev).nameNext = s.nameNext;
        slotAt(s.nameNext).namePrev = s.namePrev;
        if (pos != NONE)
            registry.nameTable[pos] = s.nameNext;
    }
    s.nameNext = s.namePrev = NONE;
}

// After the table was lost, tries to build it again from the list.
void rebuildIndex()
{
    registry.nameIndexLost = false;
    for (u32 uid = 0; uid < user_total; ++uid)
        slotAt(uid).nameNext = slotAt(uid).namePrev = NONE;
    for (u32 uid = 0; uid < user_total && !registry.nameIndexLost; ++uid)
        linkName(uid);
}

// The list walk that the index stands in for.
user* walkForName(const u8* name)
{
    u32 seen = 0;
    for (user* u = user_root; u && seen < user_total; u = u->next, ++seen)
        if (namesEqual(u->name, name))
            return u;
    return nullptr;
}

}  // namespace

// ---- the uid trie ----

treeNode* treeNode_add(treeNode* node, u32 key, u8 depth)
{
    if (!node || depth == 0)
        return node;
    const bool bit = (key >> 31) != 0;
    treeNode*& child = bit ? node->one : node->zero;
    if (!child) {
        child = registry.nodes.take();
        if (!child)
            return nullptr;
    }
    return treeNode_add(child, key << 1, u8(depth - 1));
}

treeNode* treeNode_find(treeNode* node, u32 key, u8 depth)
{
    if (!node || depth == 0)
        return node;
    treeNode* child = (key >> 31) ? node->one : node->zero;
    if (!child)
        return nullptr;
    return treeNode_find(child, key << 1, u8(depth - 1));
}

treeNode* tree_add(u32 key)
{
    treeNode* node = treeNode_add(&treeNode_root, key, 32);
    if (!node)
        return nullptr;
    treeLeaf* leaf = registry.leaves.take();
    if (!leaf)
        return nullptr;
    leaf->key = key;
    leaf->value = nullptr;
    node->leaf = leaf;
    return node;
}

treeNode* tree_find(u32 key) { return treeNode_find(&treeNode_root, key, 32); }

// ---- records ----

// Everything that can fail is reserved first, so a refusal leaves the
// registry as it was.
user* user_add(u32* uidOut)
{
    world_assertOwner();
    const u32 uid = user_total;
    if (uid == NONE || refusedForTest())
        return nullptr;
    const bool newChunk = (uid & (SLOTS_PER_CHUNK - 1)) == 0;
    if (!reserveSlot(uid) || !registry.nodes.reserve(32) || !registry.leaves.reserve(1))
        return nullptr;
    if (newChunk && registry.nameIndexLost)
        rebuildIndex();
    treeNode* node = tree_add(uid);
    userSlot& s = slotAt(uid);
    s = userSlot{};
    s.nameNext = s.namePrev = NONE;
    user* u = &s.rec;
    node->leaf->value = u;
    u->uid = uid;
    if (uidOut)
        *uidOut = uid;
    ++user_total;
    if (!user_root)
        user_root = u;
    else
        user_tail->next = u;
    user_tail = u;
    linkName(uid);
    return u;
}

user* user_find(u32 uid)
{
    world_assertOwner();
    treeNode* node = tree_find(uid);
    return node && node->leaf ? node->leaf->value : nullptr;
}

user* user_findByName(const u8* name)
{
    world_assertOwner();
    if (!name || user_total == 0)
        return nullptr;
    if (registry.nameIndexLost)
        return walkForName(name);
    u8 key[16];
    nameKey(name, key);
    u32 pos = findChain(key, nameHashOf(key));
    return pos == NONE ? nullptr : &slotAt(registry.nameTable[pos]).rec;
}

user* user_findByWord(const char* word)
{
    if (!word)
        return nullptr;
    u8 field[16] = {};
    for (int i = 0; i < 16 && word[i]; ++i)
        field[i] = u8(word[i]);
    return user_findByName(field);
}

std::string user_nameText(const user* u, bool escape)
{
    const char* name = reinterpret_cast<const char*>(u->name);
    std::size_t n = strnlen(name, 16);
    return escape ? sys_terminalText(name, n) : std::string(name, n);
}

std::string event_userText(const user* u)
{
    return event_escape(u->name, sizeof u->name) + " (uid " + std::to_string(u->uid) + ")";
}

user* user_findByConsoleWord(const char* word)
{
    world_assertOwner();
    if (user* u = user_findByWord(word))
        return u;
    if (!word || word[0] != '#' || !word[1])
        return nullptr;
    u64 uid = 0;
    for (const char* p = word + 1; *p; ++p) {
        if (*p < '0' || *p > '9')
            return nullptr;
        uid = uid * 10 + u64(*p - '0');
        if (uid > 0xFFFFFFFFu)
            return nullptr;
    }
    return user_find(u32(uid));
}

void user_setName(user* u, const u8 name[16])
{
    world_assertOwner();
    if (!u || !name)
        return;
    userSlot* s = slotOf(u);
    if (s)
        unlinkName(u->uid);
    std::memmove(u->name, name, 16);
    if (s)
        linkName(u->uid);
}

void user_indexName(user* u)
{
    world_assertOwner();
    if (!slotOf(u))
        return;
    unlinkName(u->uid);
    linkName(u->uid);
}

namespace {

bool byUid(const user* a, const user* b) { return a->uid < b->uid; }
}  // namespace

void user_setOnline(user* u)
{
    world_assertOwner();
    u->flags |= USER_ONLINE;
    if (u->listed)
        return;
    registry.onlineJoining.push_back(u);
    u->listed = 1;
}

std::vector<user*>& user_onlineList()
{
    world_assertOwner();
    if (!registry.onlineJoining.empty()) {
        std::sort(registry.onlineJoining.begin(), registry.onlineJoining.end(), byUid);
        registry.onlineMerged.resize(registry.onlineUsers.size() + registry.onlineJoining.size());
        std::merge(registry.onlineUsers.begin(), registry.onlineUsers.end(), registry.onlineJoining.begin(), registry.onlineJoining.end(),
                   registry.onlineMerged.begin(), byUid);
        registry.onlineUsers.swap(registry.onlineMerged);
        registry.onlineJoining.clear();
    }
    return registry.onlineUsers;
}

std::size_t user_memoryBytes() { return registry.bytesHeld; }

void user_resetForTest()
{
    registry.nodes.clear();
    registry.leaves.clear();
    for (u32 k = 0; k < registry.slotChunkCount; ++k)
        release(registry.slotChunk[k], SLOTS_PER_CHUNK * sizeof(userSlot));
    release(registry.slotChunk, registry.slotChunkCapacity * sizeof(userSlot*));
    loseIndex();
    // What is left as in a fresh process: no memory held, the name index
    // whole again, its seed drawn again.
    registry = registry_state{};
    user_total = 0;
    user_root = user_tail = nullptr;
    treeNode_root = {};
}

void user_failAllocationsForTest(int n) { registry.failAllocations = n; }
