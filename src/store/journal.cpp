// The journal's format: full record images of changed users, replayed at
// start-up on top of server.db (the writer, src/store/writer.cpp, appends
// and rewrites it). An entry holds whole records, so applying one twice, or
// an older one before a newer one, leaves the newest: replay is idempotent,
// and a scan needs to keep only the latest image of each account.
//
// Generations tie the journal to server.db. Every full save takes its
// records at a cut, which starts a new generation: changes before it belong
// to the old one, changes after to the new. Before the save renames its file
// over server.db, a checkpoint entry records the new contents' size and CRC
// under the new generation. At start-up the latest generation whose size and
// CRC match server.db is the one it continues, and only entries of that
// generation or later are applied. Generations never decrease along a file.
//
// File layout, little-endian:
//
// Header, 32 bytes:
// | Offset | Size | Content                                        |
// |--------|------|------------------------------------------------|
// |  0     |  4   | magic "TWJ\x1A"                                |
// |  4     |  2   | format version, 1                              |
// |  6     |  2   | header size, 32                                |
// |  8     |  8   | generation                                     |
// | 16     |  8   | size of the server.db it continues             |
// | 24     |  4   | CRC-32C of that server.db                      |
// | 28     |  4   | CRC-32C of bytes 0 to 27                       |
//
// Entry, 24 bytes, the payload, then 4:
// | Offset | Size | Content                                        |
// |--------|------|------------------------------------------------|
// |  0     |  4   | magic "TWE\x1A"                                |
// |  4     |  4   | payload size                                   |
// |  8     |  8   | generation                                     |
// | 16     |  1   | kind: 1 records, 2 checkpoint                  |
// | 17     |  3   | zero                                           |
// | 20     |  4   | count (records; 1 for a checkpoint)            |
// | 24     |  n   | records: count x (uid u32, the 81-byte record) |
// |        |      | checkpoint: server.db size u64, its CRC u32,   |
// |        |      | zero u32                                       |
// | 24 + n |  4   | CRC-32C of bytes 0 to 23 + n                   |
#include "store/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "accounts/user.h"
#include "platform/appendfile.h"
#include "platform/bytes.h"
#include "core/events.h"
#include "core/output.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "store/database.h"

namespace {

constexpr u8 HEADER_MAGIC[4] = {'T', 'W', 'J', 0x1A};
constexpr u8 ENTRY_MAGIC[4] = {'T', 'W', 'E', 0x1A};
constexpr u16 FORMAT_VERSION = 1;
constexpr std::size_t HEADER_SIZE = JOURNAL_HEADER_SIZE;
constexpr std::size_t ENTRY_HEAD = JOURNAL_ENTRY_HEAD;
constexpr std::size_t ENTRY_TAIL = JOURNAL_ENTRY_TAIL;
constexpr std::size_t IMAGE_SIZE = JOURNAL_IMAGE_SIZE;
constexpr std::size_t CHECKPOINT_PAYLOAD = 16;
constexpr std::size_t SCAN_BUFFER = std::size_t(4) << 20;  // the scan's one buffer

// ---- CRC-32C, eight bytes a step ----

struct crcTables {
    u32 t[8][256];
    constexpr crcTables() : t{}
    {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (u32 i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
constexpr crcTables CRC{};

struct dbState {
    u64 gen;
    u64 size;
    u32 crc;
};

// A window of the file in one fixed buffer: `at(offset, len)` gives the
// bytes, reading more when they are not in it (len at most the buffer).
struct reader {
    appendFile* f;
    u64 size;
    std::unique_ptr<u8[]> buf;
    u64 start = 0;
    std::size_t len = 0;
    int err = 0;
    u64 readSoFar = 0;
    journal_progress* progress = nullptr;
    u64 lastReport = 0;

    const u8* at(u64 off, std::size_t n)
    {
        if (off >= start && off + n <= start + len)
            return &buf[off - start];
        std::size_t got = 0;
        const std::size_t want = std::size_t(std::min<u64>(SCAN_BUFFER, size - off));
        err = appendFile_readAt(f, off, buf.get(), want, &got);
        start = off;
        len = got;
        readSoFar = std::max(readSoFar, off + got);
        if (progress && readSoFar - lastReport >= (u64(64) << 20)) {
            lastReport = readSoFar;
            journal_progressLine(*progress, readSoFar, size);
        }
        if (err || got < n)
            return nullptr;
        return buf.get();
    }
};

// The CRC of `n` bytes at `off`, a buffer at a time. False on a read error.
bool crcOf(reader& r, u64 off, u64 n, u32& crc)
{
    while (n > 0) {
        const std::size_t step = std::size_t(std::min<u64>(n, SCAN_BUFFER));
        const u8* p = r.at(off, step);
        if (!p)
            return false;
        crc = journal_crc32c(crc, p, step);
        off += step;
        n -= step;
    }
    return true;
}

// How many entries of records each generation has, in runs of one
// generation (a sound journal has a run or two: generations never decrease
// along it). A file of millions of entries that alternate between
// generations ends its runs at RUNS: the counts of those after the last run
// are then added to it, so that the memory stays fixed whatever the file.
struct generationCounts {
    static constexpr std::size_t RUNS = 4096;
    std::vector<std::pair<u64, u64>> runs;  // generation, entries

    void add(u64 gen)
    {
        if (runs.empty() || (runs.back().first != gen && runs.size() < RUNS))
            runs.push_back({gen, 0});
        ++runs.back().second;
    }
    int atLeast(u64 gen) const
    {
        u64 n = 0;
        for (const auto& r : runs)
            if (r.first >= gen)
                n += r.second;
        return int(std::min<u64>(n, 0x7FFFFFFF));
    }
};

struct entryHead {
    u64 payload;
    u64 gen;
    u8 kind;
    u32 count;
};

// Whether a whole, sound entry starts at `off`. `readFailed` is set when
// the file could not be read.
bool entryAt(reader& r, u64 off, entryHead& e, bool& readFailed)
{
    if (r.size - off < ENTRY_HEAD + ENTRY_TAIL)
        return false;
    const u8* h = r.at(off, ENTRY_HEAD);
    if (!h) {
        readFailed = r.err != 0;
        return false;
    }
    if (std::memcmp(h, ENTRY_MAGIC, 4) != 0)
        return false;
    e.payload = le32_read(h + 4);
    e.gen = journal_le64(h + 8);
    e.kind = h[16];
    e.count = le32_read(h + 20);
    if (e.payload > r.size - off - ENTRY_HEAD - ENTRY_TAIL)
        return false;
    const bool shaped = (e.kind == JOURNAL_KIND_RECORDS && e.payload == u64(e.count) * IMAGE_SIZE) ||
                        (e.kind == JOURNAL_KIND_CHECKPOINT && e.count == 1 && e.payload == CHECKPOINT_PAYLOAD);
    if (!shaped || h[17] || h[18] || h[19])
        return false;
    u32 crc = 0;
    if (!crcOf(r, off, ENTRY_HEAD + e.payload, crc)) {
        readFailed = r.err != 0;
        return false;
    }
    const u8* t = r.at(off + ENTRY_HEAD + e.payload, ENTRY_TAIL);
    if (!t) {
        readFailed = r.err != 0;
        return false;
    }
    return le32_read(t) == crc;
}

// The next offset after `off` where a sound entry starts, or 0 when none.
u64 resync(reader& r, u64 off, entryHead& e, bool& readFailed)
{
    for (u64 p = off + 1; r.size - p >= ENTRY_HEAD + ENTRY_TAIL && !readFailed;) {
        const std::size_t span = std::size_t(std::min<u64>(r.size - p, SCAN_BUFFER));
        const u8* w = r.at(p, span);
        if (!w) {
            readFailed = r.err != 0;
            return 0;
        }
        const u8* hit = nullptr;
        for (const u8* q = w; q + 4 <= w + span; ++q) {
            q = static_cast<const u8*>(std::memchr(q, ENTRY_MAGIC[0], std::size_t(w + span - q)));
            if (!q || q + 4 > w + span)
                break;
            if (std::memcmp(q, ENTRY_MAGIC, 4) == 0) {
                hit = q;
                break;
            }
        }
        if (!hit) {
            if (span < 4)
                return 0;
            p += span - 3;
            continue;
        }
        const u64 cand = p + u64(hit - w);
        if (entryAt(r, cand, e, readFailed))
            return cand;
        p = cand + 1;
    }
    return 0;
}

}  // namespace

void journal_writeHeader(u8 out[JOURNAL_HEADER_SIZE], u64 gen, u64 dbSize, u32 dbCrc)
{
    std::memcpy(out, HEADER_MAGIC, 4);
    le16_write(out + 4, FORMAT_VERSION);
    le16_write(out + 6, u16(HEADER_SIZE));
    journal_le64Write(out + 8, gen);
    journal_le64Write(out + 16, dbSize);
    le32_write(out + 24, dbCrc);
    le32_write(out + 28, journal_crc32c(0, out, 28));
}

u64 journal_le64(const u8* p) { return u64(le32_read(p)) | (u64(le32_read(p + 4)) << 32); }

void journal_le64Write(u8* p, u64 v)
{
    le32_write(p, u32(v));
    le32_write(p + 4, u32(v >> 32));
}

void journal_entryHead(u8 h[JOURNAL_ENTRY_HEAD], u64 gen, u8 kind, u32 count, std::size_t payload)
{
    std::memcpy(h, ENTRY_MAGIC, 4);
    le32_write(h + 4, u32(payload));
    journal_le64Write(h + 8, gen);
    h[16] = kind;
    h[17] = h[18] = h[19] = 0;
    le32_write(h + 20, count);
}

void journal_sealEntry(u8* h, std::size_t len, u64 gen, u8 kind, u32 count)
{
    const std::size_t payload = len - ENTRY_HEAD - ENTRY_TAIL;
    journal_entryHead(h, gen, kind, count, payload);
    le32_write(h + ENTRY_HEAD + payload, journal_crc32c(0, h, ENTRY_HEAD + payload));
}

std::vector<u8> journal_checkpointEntry(u64 gen, u64 size, u32 crc)
{
    std::vector<u8> entry(ENTRY_HEAD + CHECKPOINT_PAYLOAD + ENTRY_TAIL);
    journal_le64Write(&entry[ENTRY_HEAD], size);
    le32_write(&entry[ENTRY_HEAD + 8], crc);
    le32_write(&entry[ENTRY_HEAD + 12], 0);
    journal_sealEntry(entry.data(), entry.size(), gen, JOURNAL_KIND_CHECKPOINT, 1);
    return entry;
}

void journal_placeholder(u8 out[81])
{
    std::memset(out, 0, 81);
    out[0] = USER_RECORD_MARKER;
    out[1] = USER_BANNED;  // nobody logs in to it
}

u32 journal_crc32c(u32 crc, const void* data, std::size_t len)
{
    const u8* p = static_cast<const u8*>(data);
    crc = ~crc;
    while (len >= 8) {
        const u32 lo = le32_read(p) ^ crc;
        const u32 hi = le32_read(p + 4);
        crc = CRC.t[7][lo & 0xFF] ^ CRC.t[6][(lo >> 8) & 0xFF] ^ CRC.t[5][(lo >> 16) & 0xFF] ^ CRC.t[4][lo >> 24] ^
              CRC.t[3][hi & 0xFF] ^ CRC.t[2][(hi >> 8) & 0xFF] ^ CRC.t[1][(hi >> 16) & 0xFF] ^ CRC.t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc >> 8) ^ CRC.t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

bool journal_fileChecksum(const char* path, u64* size, u32* crc)
{
    *size = 0;
    *crc = 0;
    int err = 0;
    appendFile* f = appendFile_openExisting(path, false, &err);
    if (!f)
        return err == ENOENT;  // no file: nothing, as the load sees it
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[1 << 20]);
    bool ok = block != nullptr;
    for (u64 at = 0; ok;) {
        std::size_t got = 0;
        ok = appendFile_readAt(f, at, block.get(), 1 << 20, &got) == 0;
        if (!got)
            break;
        *crc = journal_crc32c(*crc, block.get(), got);
        at += got;
    }
    *size = appendFile_size(f);
    appendFile_close(f);
    return ok;
}

journal_scan journal_scanFile(const char* path, u64 dbSize, u32 dbCrc, journal_progress* progress)
{
    int err = 0;
    appendFile* f = appendFile_openExisting(path, false, &err);
    if (!f) {
        journal_scan s;
        if (err != ENOENT) {
            s.exists = true;
            s.readable = false;
            s.problem = "could not be read: " + appendFile_errorText(err);
        }
        return s;
    }
    journal_scan s = journal_scanOpen(f, dbSize, dbCrc, progress);
    appendFile_close(f);
    return s;
}

journal_scan journal_scanOpen(appendFile* f, u64 dbSize, u32 dbCrc, journal_progress* progress)
{
    journal_scan s;
    s.exists = true;
    s.fileSize = appendFile_size(f);
    if (s.fileSize == 0) {
        s.exists = false;  // nothing in it: as good as none
        return s;
    }
    reader r{f, s.fileSize, std::unique_ptr<u8[]>(new (std::nothrow) u8[SCAN_BUFFER])};
    r.progress = progress;
    if (!r.buf) {
        s.outOfMemory = true;
        s.problem = "could not be read: out of memory";
        return s;
    }
    auto unreadable = [&s, &r] {
        s.readable = false;
        s.valid = s.belongs = false;
        s.images.clear();
        s.problem = "could not be read: " + appendFile_errorText(r.err ? r.err : EIO);
        return std::move(s);
    };
    const u8* head = r.at(0, HEADER_SIZE);
    if (!head && r.err)
        return unreadable();
    if (!head || std::memcmp(head, HEADER_MAGIC, 4) != 0 || journal_crc32c(0, head, 28) != le32_read(head + 28)) {
        s.problem = "has no valid journal header";
        return s;
    }
    if (le16_read(head + 4) != FORMAT_VERSION || le16_read(head + 6) != HEADER_SIZE) {
        s.problem = "is of an unknown format version";
        return s;
    }
    s.valid = true;
    // The header's server.db, then the latest generation whose server.db is
    // this one: what the replay continues (no list of every checkpoint, so
    // that a file of millions of them costs nothing).
    const dbState first{journal_le64(head + 8), journal_le64(head + 16), le32_read(head + 24)};
    s.lastGeneration = first.gen;
    auto consider = [&s, dbSize, dbCrc](const dbState& b) {
        if (b.size == dbSize && b.crc == dbCrc && (!s.belongs || b.gen > s.from)) {
            s.belongs = true;
            s.from = b.gen;
        }
    };
    consider(first);

    // The latest image of each uid and its generation, indexed by uid. A uid
    // is taken only next to those known (server.db's, then one more each),
    // so that a bad one cannot claim memory.
    std::vector<journal_image>& latest = s.images;
    std::vector<u64> gens;
    generationCounts recordEntries;  // to count the entries a replay applies
    const u64 dbUsers = (dbSize + 80) / 81;
    u64 at = HEADER_SIZE;
    bool readFailed = false;
    try {
        while (at < s.fileSize) {
            entryHead e{};
            if (!entryAt(r, at, e, readFailed)) {
                if (readFailed)
                    return unreadable();
                if (!s.firstDamage)
                    s.firstDamage = at;
                const u64 next = resync(r, at, e, readFailed);
                if (readFailed)
                    return unreadable();
                if (!next)
                    break;
                ++s.damaged;
                at = next;
            }
            s.lastGeneration = std::max(s.lastGeneration, e.gen);
            ++s.entries;
            if (e.kind == JOURNAL_KIND_CHECKPOINT) {
                const u8* p = r.at(at + ENTRY_HEAD, CHECKPOINT_PAYLOAD);
                if (!p)
                    return unreadable();
                consider({e.gen, journal_le64(p), le32_read(p + 8)});
                ++s.checkpoints;
            } else {
                recordEntries.add(e.gen);
                const u64 per = SCAN_BUFFER / IMAGE_SIZE;
                for (u64 i = 0; i < e.count; i += per) {
                    const u64 n = std::min<u64>(per, e.count - i);
                    const u8* p = r.at(at + ENTRY_HEAD + i * IMAGE_SIZE, std::size_t(n * IMAGE_SIZE));
                    if (!p)
                        return unreadable();
                    for (u64 k = 0; k < n; ++k, p += IMAGE_SIZE) {
                        const u32 uid = le32_read(p);
                        if (uid >= gens.size()) {
                            if (uid > std::max<u64>(dbUsers, gens.size()) + e.count)
                                continue;  // far beyond any account: left out, so it cannot claim memory
                            gens.resize(std::size_t(uid) + 1, 0);
                            latest.resize(std::size_t(uid) + 1);
                        }
                        if (e.gen >= gens[uid]) {
                            gens[uid] = e.gen;
                            latest[uid].uid = uid;
                            std::memcpy(latest[uid].record, p + 4, 81);
                        }
                    }
                }
            }
            at += ENTRY_HEAD + e.payload + ENTRY_TAIL;
            s.bytesKept = at;
        }
    } catch (const std::bad_alloc&) {
        s.outOfMemory = true;
        s.valid = s.belongs = false;
        s.images.clear();
        s.problem = "could not be replayed: out of memory";
        return s;
    }
    if (s.bytesKept == 0)
        s.bytesKept = HEADER_SIZE;
    if (progress && r.readSoFar > (u64(64) << 20))
        journal_progressLine(*progress, s.fileSize, s.fileSize);
    if (!s.belongs) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "continues a server.db of %llu bytes with CRC %08X, not this one (%llu bytes, CRC %08X)",
                      static_cast<unsigned long long>(first.size), first.crc,
                      static_cast<unsigned long long>(dbSize), dbCrc);
        s.problem = buf;
        latest.clear();
        latest.shrink_to_fit();
        return s;
    }
    s.entriesApplied = recordEntries.atLeast(s.from);
    std::size_t kept = 0;
    for (std::size_t uid = 0; uid < gens.size(); ++uid)
        if (gens[uid] != 0 && gens[uid] >= s.from)
            latest[kept++] = latest[uid];
    latest.resize(kept);
    return s;
}

journal_progress journal_progressStart(const char* what)
{
    journal_progress p;
    p.what = what;
    p.start = p.last = sys_micros();
    return p;
}

void journal_progressLine(journal_progress& p, u64 done, u64 total)
{
    const u64 now = sys_micros();
    const bool terminal = sys_isTerminal(stderr);
    if (now - p.start < 1000000 || (!terminal && now - p.last < 5000000 && done < total))
        return;
    p.last = now;
    sys_printError("%s%s, %llu of %llu MiB%s", terminal ? "\r" : "", p.what,
                   static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20),
                   !terminal || done >= total ? "\n" : "");
}

std::string journal_freeName(const std::string& path, const std::string& suffix)
{
    std::string name = path + suffix;
    for (int n = 2; appendFile_exists(name.c_str()); ++n)
        name = path + suffix + "-" + std::to_string(n);
    return name;
}

std::string journal_stamp() { return event_nowForFileName(); }
