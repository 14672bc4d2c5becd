// The writer's queue: journal_mark copies a changed record into it, a flush
// or a save takes it whole. A user has one slot per flush, so its later
// changes overwrite its image in place; unsaved changes are counted here.
#include <memory>
#include <mutex>
#include <new>

#include "accounts/user.h"
#include "core/worker.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "core/config.h"
#include "store/database.h"
#include "store/pg.h"
#include "store/writer.h"
#include "core/owner.h"

namespace {

constexpr std::size_t SPARE_CHUNKS = 64;

}  // namespace

writer_queue& writer_q = *new writer_queue;
writer_unsaved writer_changes;

u8* writer_slotAt(std::vector<writer_chunk>& chunks, std::size_t i)
{
    return &chunks[i / WRITER_CHUNK_IMAGES][(i % WRITER_CHUNK_IMAGES) * JOURNAL_IMAGE_SIZE];
}

writer_batch writer_takeLocked(bool cut)
{
    writer_batch b;
    b.chunks.swap(writer_q.chunks);
    b.count = writer_q.count;
    b.gen = writer_q.gen;
    writer_q.count = 0;
    if (cut)
        ++writer_q.gen;
    return b;
}

writer_batch writer_take()
{
    std::lock_guard<std::mutex> g(writer_q.lock);
    return writer_takeLocked(false);
}

void writer_recycle(writer_batch& b)
{
    std::lock_guard<std::mutex> g(writer_q.lock);
    for (writer_chunk& c : b.chunks)
        if (writer_q.spare.size() < SPARE_CHUNKS)
            writer_q.spare.push_back(std::move(c));
    b.chunks.clear();
    b.count = 0;
}

void journal_mark(user* u)
{
    world_assertOwner();
    user_markDirty();
    pg_mark(u);  // the database's copy, when the accounts live there
    writer_queue& q = writer_q;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (!q.active)
            return;
        // The slot this user was given last is its slot now if it lies in
        // the queue and holds its uid: each user has one slot at most in a
        // queue, so no other user's image is ever overwritten.
        u8* at = u->storeSlot < q.count ? writer_slotAt(q.chunks, u->storeSlot) : nullptr;
        if (!at || le32_read(at) != u->uid) {
            if (q.count == q.chunks.size() * WRITER_CHUNK_IMAGES) {
                writer_chunk c;
                if (!q.spare.empty()) {
                    c = std::move(q.spare.back());
                    q.spare.pop_back();
                } else {
                    c.reset(new (std::nothrow) u8[WRITER_CHUNK_BYTES]);
                }
                if (!c)
                    return;  // no memory for the queue: the autosave takes this change
                try {
                    q.chunks.push_back(std::move(c));
                } catch (const std::exception&) {
                    return;
                }
            }
            u->storeSlot = u32(q.count);
            at = writer_slotAt(q.chunks, q.count++);
            first = q.count == 1;
        }
        le32_write(at, u->uid);
        user_encodeRecord(u, at + 4);
    }
    if (first)
        worker_kickAfter(writer_thread, WRITER_FLUSH_PERIOD);
}

void user_markDirty()
{
    writer_changes.changes.fetch_add(1);
    if (!writer_changes.dirty.load()) {
        writer_changes.dirtySince = sys_tick();
        writer_changes.dirty = true;
        worker_kickAfter(writer_thread, int(WRITER_AUTOSAVE_DELAY) + 1);
    }
}

bool user_isDirty() { return writer_changes.dirty.load(); }

bool user_saveDue(u32 now, u32 afterMs)
{
    return writer_changes.dirty.load() && sys_elapsed(now, writer_changes.dirtySince.load()) > afterMs;
}
