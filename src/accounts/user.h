// The user registry: one record per account, found by uid through a 32-level
// trie and by name through an index that answers what a walk of the creation-
// ordered list would. Records are never freed and never move.
#pragma once
#include <string>
#include <vector>
#include <array>

#include "platform/types.h"
#include "platform/udp.h"

struct frequency;

enum : u8 {
    USER_ONLINE = 1,
    USER_BANNED = 2,
    USER_FROZEN = 4,
};
enum : u16 { USER_STATE_HIT = 1 };
// The uid that names no user: an announcement's poster, a request without one.
constexpr u32 USER_NONE = 0xFFFFFFFFu;

// Fashion values 0 to 9; value 1 is 8 bits wide and kept in the low byte.
using fashion_t = std::array<u16, 10>;

struct user {
    u32 uid;
    u8 flags;
    u8 name[16];
    u8 passHash[8];
    u8 sessionHash[8];
    u32 ip;            // IPv4 address bytes as they stand in the socket address
    u32 createTime;
    u32 lastTime;
    sys_addr addr;     // where the world tick sends this user's packets
    u32 regStamp;
    u32 chatStamp;
    u32 itemStamp;
    u32 hitTime;
    fashion_t fashion;
    u32 map;
    struct frequency* frequency;  // none when in no frequency
    f32 x;
    f32 y;
    u16 state;
    i32 exp;
    u16 seq;
    u8 listed;         // entered in the online list (not stored)
    u32 storeSlot;     // where the store's queue may hold this user's image (not stored)
    user* next;
};

struct treeLeaf {
    u32 key;
    user* value;
};

struct treeNode {
    treeLeaf* leaf;
    treeNode* one;
    treeNode* zero;
};

extern u32 user_total;
extern user* user_root;
extern user* user_tail;
extern treeNode treeNode_root;

// Creates a record with the next uid, appended to the list. Returns nullptr,
// with the registry unchanged, when memory cannot be had.
user* user_add(u32* uidOut);
user* user_find(u32 uid);
// The first-created user whose name equals `name` over at most 16 bytes
// (NUL-aware, case-sensitive); `name` may be nullptr.
user* user_findByName(const u8* name);
// Same, for a NUL-terminated word of any length.
user* user_findByWord(const char* word);
// The name up to its first NUL (never past its 16 bytes); with `escape`, as
// a terminal should show it (control bytes as \xNN).
std::string user_nameText(const user* u, bool escape);
// A user as event lines name it: the name (bytes outside printable ASCII
// escaped as \xNN) and the uid, "alice (uid 3)".
std::string event_userText(const user* u);
// The user named by a console word: the first-created user with exactly that
// name, else, for a word "#N", the user with uid N.
user* user_findByConsoleWord(const char* word);
// Renames a user, keeping the name index right. Always use this instead of
// writing `name` directly once the user is in the registry.
void user_setName(user* u, const u8 name[16]);
// Called after the fields of a freshly added record have been filled (the
// name above all), to enter it into the name index.
void user_indexName(user* u);

// Login: sets the online bit and enters the user into the online list.
void user_setOnline(user* u);
// The online list, for the world tick: every user entered by user_setOnline
// and not dropped since, in uid order (the order of the user list). Users who
// went offline since (the world's user_leave) are still in it; the caller
// drops them, clearing their `listed`, so that a later login enters them
// again. Logins since the last call are merged in first, so a login costs no
// more than an append however many users are online.
std::vector<user*>& user_onlineList();

treeNode* tree_add(u32 key);
treeNode* tree_find(u32 key);
treeNode* treeNode_add(treeNode* node, u32 key, u8 depth);
treeNode* treeNode_find(treeNode* node, u32 key, u8 depth);

// Bytes of memory the registry holds: records, trie and name index.
std::size_t user_memoryBytes();
