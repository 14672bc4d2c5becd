// Console and admin edits of accounts this server does not hold (the
// worker's side, store/pg_edit.cpp): hooks that store/pg.cpp calls from its
// rounds. The network thread's side is declared in store/pg.h.
#pragma once
#include <libpq-fe.h>

#include <string>

#include "platform/types.h"

// A SQL expression of the 81-byte record whose edited fields (`fields`, a
// SQL integer of PG_FIELD_ bits) come from `edited` and every other byte from
// `base`.
std::string pge_merge(const char* edited, const char* base, const char* fields);

// Network thread: whether the change pg_mark is about to queue stays out of
// the database (the edit pg_edit has just queued goes instead, or the change
// came from the database: pg_markLocal). Asked once.
bool pge_markStaysLocal(u32 uid);

// Worker: another server edited `uid` (its notice was heard).
void pge_heard(u32 uid);
// Worker: whether edits or rows to read back wait.
bool pge_hasWork();
// Worker: takes into the round what it sends (and, with `poll`, a read of
// the accounts this server holds that carry edits not yet taken in, for
// notices missed or a database without them).
void pge_take(bool poll);
// Worker: sends the round's statements; returns how many (one result each).
int pge_send(PGconn* c, const std::string& server, bool notify);
// Worker: the answer to the `i`-th of them.
void pge_read(int i, PGresult* res, int netWake);
// Worker: the round ended: `good` when the database took it, else what it
// held waits for the next.
void pge_done(bool good);
