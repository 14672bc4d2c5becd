// Frequencies: placing users into the first frequency of a map with room,
// taking them out, and the console's map listing.
#include "world/frequency.h"

#include <cstring>
#include <new>

#include "accounts/user.h"
#include "core/config.h"
#include "core/output.h"
#include "store/pg.h"
#include "world/map.h"
#include "core/owner.h"
#include "world/world_testing.h"

namespace {

int failAllocations = 0;  // test hook: allocations still to refuse

// A frequency with every field at its starting value, or nullptr when memory
// cannot be had.
frequency* newFrequency()
{
    if (failAllocations > 0) {
        --failAllocations;
        return nullptr;
    }
    frequency* f = new (std::nothrow) frequency{};
    if (f)
        f->chatCid.fill(-1);
    return f;
}

void appendFrequency(symMap& m, frequency* f, u32 map)
{
    f->map = map;
    f->position = m.frequencyTail ? m.frequencyTail->position + 1 : 0;
    if (!m.frequencyHead)
        m.frequencyHead = f;
    else
        m.frequencyTail->next = f;
    m.frequencyTail = f;
    ++m.frequencyCount;
}

void listFrequency(const frequency* f, int k, std::FILE* out, bool escape)
{
    std::fprintf(out, "    Freq: %d\n", k);
    for (const user* u : f->users)
        if (u)
            std::fprintf(out, "      U:%s\n", user_nameText(u, escape).c_str());
    std::fputs("      I:", out);
    for (const item& it : f->items)
        if (it.active)
            std::fprintf(out, "%d:%d, ", it.id, it.phase);
    std::fputs("\n", out);
}

}  // namespace

frequency* map_findFrequencyWithFreeUser(u32 map, u32* slot)
{
    symMap* m = game_mapAt(map);
    if (!m)
        return nullptr;
    // The first frequency of the list with a free seat: the frequencies
    // before the search start are known to be full, so a map with many full
    // rooms is not walked from its head for every user placed.
    for (frequency* f = m->frequencySearch ? m->frequencySearch : m->frequencyHead; f; f = f->next) {
        m->frequencySearch = f;
        if (f->userCount >= FREQ_USERS)
            continue;
        for (u32 s = 0; s < FREQ_USERS; ++s) {
            if (!f->users[s]) {
                *slot = s;
                return f;
            }
        }
    }
    return nullptr;
}

// When no frequency of the map has room, a new one is appended; if that
// allocation fails the user stays in no frequency and the server goes on.
void map_addUser(u32 map, user* u)
{
    world_assertOwner();
    symMap* m = game_mapAt(map);
    if (!m || u->frequency)
        return;
    u32 slot = 0;
    frequency* f = map_findFrequencyWithFreeUser(map, &slot);
    if (!f) {
        game_mapNoteInUse(map);  // first, so that a throw leaves nothing half-done
        f = newFrequency();
        if (!f) {
            sys_printError("Map:Warning - Could not create a frequency for map %u\n", map);
            return;
        }
        appendFrequency(*m, f, map);
        slot = 0;
    }
    f->users[slot] = u;
    ++f->userCount;
    u->frequency = f;
}

void map_removeUser(u32, user* u)
{
    world_assertOwner();
    frequency* f = u->frequency;
    if (!f)
        return;
    for (user*& slot : f->users) {
        if (slot == u) {
            slot = nullptr;
            --f->userCount;
            symMap* m = game_mapAt(f->map);
            if (m && m->frequencySearch && f->position < m->frequencySearch->position)
                m->frequencySearch = f;
            break;
        }
    }
    u->frequency = nullptr;
}

void user_leave(user* u)
{
    world_assertOwner();
    if (!u || !(u->flags & USER_ONLINE))
        return;
    u->flags &= u8(~USER_ONLINE);
    map_removeUser(u->map, u);
    pg_release(u->uid);  // the account may go online on another server
}

void map_list(u32 map, std::FILE* out, bool escape)
{
    world_assertOwner();
    std::fprintf(out, "  Map: %d\n", int(map));
    const symMap* m = game_mapAt(map);
    if (!m)
        return;
    int k = 0;
    for (const frequency* f = m->frequencyHead; f; f = f->next)
        listFrequency(f, k++, out, escape);
}

void map_listAll(std::FILE* out, bool escape)
{
    world_assertOwner();
    for (u32 i = 0; i < server_mapTotal; ++i)
        map_list(i, out, escape);
    std::fprintf(out, "  Total maps: %d\n", int(server_mapTotal));
}

void map_failAllocationsForTest(int n) { failAllocations = n; }
