// Checks shared by the fuzz targets: a broken invariant aborts with a line
// that says which, so the fuzzer keeps the input that broke it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accounts/user.h"
#include "core/config.h"
#include "world/frequency.h"
#include "world/map.h"

inline void fuzz_check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

// Names compare as the registry compares them: up to the first NUL.
inline bool fuzz_sameName(const u8* a, const u8* b)
{
    return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), 16) == 0;
}

// The user list, both indexes and the frequencies agree with each other.
inline void fuzz_checkWorld()
{
    u32 count = 0;
    for (user* u = user_root; u; u = u->next, ++count) {
        fuzz_check(u->uid == count, "uids in list order");
        fuzz_check(user_find(u->uid) == u, "uid lookup");
        fuzz_check(u->next || u == user_tail, "list tail");
        user* first = user_findByName(u->name);
        fuzz_check(first && first->uid <= u->uid && fuzz_sameName(first->name, u->name),
                   "name lookup");
        if (frequency* f = u->frequency) {
            int seen = 0;
            for (user* s : f->users)
                seen += s == u;
            fuzz_check(seen == 1, "user held by its frequency once");
        }
    }
    fuzz_check(count == user_total, "user count");
    for (u32 m = 0; m < server_mapTotal; ++m) {
        symMap* map = game_mapAt(m);
        if (!map)
            continue;
        for (frequency* f = map->frequencyHead; f; f = f->next) {
            u32 held = 0;
            for (user* s : f->users)
                if (s) {
                    ++held;
                    fuzz_check(s->frequency == f, "slot points back to its frequency");
                }
            fuzz_check(held == f->userCount, "frequency user count");
        }
    }
}
