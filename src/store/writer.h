// The store writer's own parts, shared by its files and by nothing outside
// the store: the queue (queue.cpp), the journal's file (journal_file.cpp),
// the saves (save.cpp), the start-up replay (replay.cpp) and the thread that
// runs them (writer.cpp). The design note is at the head of writer.cpp.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "store/journal.h"

struct appendFile;
struct worker;

constexpr std::size_t WRITER_CHUNK_IMAGES = 768;  // 65,280 bytes a chunk
constexpr std::size_t WRITER_CHUNK_BYTES = WRITER_CHUNK_IMAGES * JOURNAL_IMAGE_SIZE;
constexpr std::size_t WRITER_IMAGES_PER_HOLD = 2048;  // records copied by one job on the loop
constexpr u32 WRITER_AUTOSAVE_DELAY = 60000;          // ms after the first unsaved change
constexpr int WRITER_FLUSH_PERIOD = 200;              // ms from a first mark to its flush

// The writer's thread.
extern worker& writer_thread;

// ---- the queue (queue.cpp) ----

using writer_chunk = std::unique_ptr<u8[]>;

struct writer_queue {
    std::mutex lock;
    bool active = false;  // the journal is open
    u64 gen = 0;          // generation of images queued now
    std::vector<writer_chunk> chunks;
    std::size_t count = 0;
    std::vector<writer_chunk> spare;
};
extern writer_queue& writer_q;

// What a flush or a save takes from the queue.
struct writer_batch {
    std::vector<writer_chunk> chunks;
    std::size_t count = 0;
    u64 gen = 0;
};

u8* writer_slotAt(std::vector<writer_chunk>& chunks, std::size_t i);
// Under writer_q.lock: what is queued, leaving the queue empty. A cut starts
// the next generation.
writer_batch writer_takeLocked(bool cut);
writer_batch writer_take();
// Gives a written batch's chunks back to the queue for reuse.
void writer_recycle(writer_batch& b);

// Unsaved changes. `changes` counts every change, so a save can tell
// whether one came in while it was writing.
struct writer_unsaved {
    std::atomic<u32> changes{0};
    std::atomic<bool> dirty{false};
    std::atomic<u32> dirtySince{0};
};
extern writer_unsaved writer_changes;

// ---- the journal's file (journal_file.cpp): touched on the writer's
// thread only, and by journal_open and journal_close while it is stopped ----

struct writer_dbState {
    u64 gen = 0;
    u64 size = 0;
    u32 crc = 0;
};

struct writer_journal {
    bool open = false;
    std::string path;     // the journal's file, links followed
    std::string shown;    // its name as given, for lines
    std::string dbPath;   // the server.db it continues, links followed
    appendFile* file = nullptr;
    writer_dbState dbNow; // what server.db holds
    u64 goodSize = 0;     // end of the last whole entry
    bool behind = false;  // the file lacks images: a rewrite catches up first
    std::vector<u64> changed;  // per uid, the generation of its latest image (0: none)
    u64 live = 0;              // uids whose latest image is of dbNow.gen or later
    bool reported = false;
    u32 reportedAt = 0;
    // The disk was found full (a write of the journal or a save). From then
    // on compactions leave no slack, so the journal never takes back what
    // is freed, and the first rewrite that works asks for a save at once.
    bool starved = false;
    bool saveAfterRewrite = false;
    u32 saveAskedAt = 0;
};
extern writer_journal writer_jf;

// What the other threads read of the writer: whether saves are refused, the
// autosave, the compaction's limit and the journal's figures.
struct writer_shared {
    std::atomic<bool> refused{false};  // the journal could not be read: saves refused
    std::string refusedWhy;            // written while the writer is stopped
    std::atomic<bool> autosaveOn{false};  // between journal_open and journal_close
    std::atomic<bool> backgroundQueued{false};
    std::atomic<u64> bytesWritten{0};
    std::atomic<u64> heldMicros{0};
    std::atomic<u64> longestHold{0};
    std::atomic<u64> fileSizeNow{0};
    std::atomic<u64> compactionLimit{u64(8) << 20};
    std::atomic<bool> compactionAsked{false};
    std::atomic<u32> compactionAskedAt{0};
    std::atomic<bool> saveAsked{false};  // a save at the writer's next turn
};
extern writer_shared writer_state;

// Past this size (bytes, at least) the journal asks for a full save.
constexpr u64 WRITER_COMPACTION_MIN = u64(8) << 20;

// A failure line of the writer, to standard error through the operator's
// queue (core/output.h), which never waits.
void writer_line(const std::string& text);
std::string writer_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void writer_reportNoMemory();
void writer_noteSize();
// Appends whole entries and syncs; false on failure (the file is cut back
// and left behind).
using writer_spans = std::vector<std::pair<const u8*, std::size_t>>;
bool writer_append(const writer_spans& parts, bool sync = true);
void writer_noteChanged(u32 uid, u64 gen);
void writer_countLive();
// Writes the journal afresh: a header for what server.db holds now and the
// current records of every account changed since.
bool writer_rewrite();
// A write of the journal or a save failed with `err`: a full disk starves
// the journal (writer_journal::starved).
void writer_noteFailure(int err);
// A batch as the parts of one entry, added to `parts` (pointing into `b`
// and `frame`); its uids noted as changed. False when there is nothing to
// write (the journal off, no images, no memory).
struct writer_frame {
    u8 head[JOURNAL_ENTRY_HEAD];
    u8 tail[JOURNAL_ENTRY_TAIL];
};
bool writer_batchParts(writer_batch& b, writer_frame& frame, writer_spans& parts);
// Appends a batch as one entry.
void writer_writeBatch(writer_batch& b);
// Appends what is queued now without syncing (the next synced append or
// rewrite covers it): during a save, whose syncs of server.db would keep
// the queue waiting, so that a crash loses no more than a flush would.
void writer_flushUnsynced();
// Writes and syncs what is queued now.
void writer_flushNow();

// ---- saves (save.cpp) ----

bool writer_saveNow(const std::string& path);

// ---- start-up (replay.cpp) ----

// Replays the journal at writer_jf.path on top of the registry and opens it
// for appending; false (with its line) when the journal is off.
bool writer_openJournal(const std::string& db);
bool writer_refuse(const std::string& problem);
