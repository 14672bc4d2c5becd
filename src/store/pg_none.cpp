// Builds without libpq (the Windows build: Debian has no libpq for mingw):
// there is no PostgreSQL store.
#include "store/pg.h"
#include "store/store_testing.h"

// Stands in for the store's interface with fixed answers and no state: opening fails, the store
// reports itself disabled, requests are dropped and the take calls hand back empty lists.
bool pg_available() { return false; }
bool pg_checkUri(const std::string&, std::string& why)
{
    why = "this build has no PostgreSQL store (it was built without libpq)";
    return false;
}
bool pg_open(const std::string&, int) { return false; }
bool pg_enabled() { return false; }
void pg_close() {}
void pg_mark(const user*) {}
void pg_release(u32) {}
bool pg_keepsNewer(u32) { return false; }
bool pg_holdsLease(u32) { return false; }
bool pg_takesLogins() { return false; }
// No answer follows ticket 0, because pg_take here only ever yields an empty list.
u64 pg_register(const u8*) { return 0; }
u64 pg_login(u32, u32, const u8*) { return 0; }
u64 pg_lookup(const u8*) { return 0; }
void pg_take(std::vector<pg_answer>& out) { out.clear(); }
pg_figures pg_figuresNow() { return {}; }
void pg_setLease(u32, u32) {}
void pg_edit(const user*, u32) {}
// Emptied even with nothing to deliver, so a caller reusing its vector does not handle old edits
// twice.
void pg_takeEdits(std::vector<pg_edited>& out) { out.clear(); }
void pg_overlayFields(u8*, const u8*, u32) {}
void pg_editTaken(u32, u64) {}
u64 pg_editSeen(u32) { return 0; }
void pg_markLocal(u32) {}
std::string pg_changesStatement() { return {}; }
std::string pg_editsStatement() { return {}; }
