// The start-up replay: the journal beside server.db scanned, its latest
// images applied to the registry, and the file appended to, rewritten, copied
// aside when damaged or moved aside when it belongs to another server.db.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "accounts/user.h"
#include "platform/appendfile.h"
#include "core/output.h"
#include "store/database.h"
#include "store/writer.h"

namespace {

// Adds a placeholder (journal_placeholder) for each uid from user_total up
// to `uid`, journaled as changed so that the rewrite keeps them; false when
// memory ran out.
bool addPlaceholders(u32 uid, u64 gen)
{
    while (user_total < uid) {
        u32 at;
        user* u = user_add(&at);
        if (!u)
            return false;
        u8 record[USER_RECORD_SIZE];
        journal_placeholder(record);
        user_decodeRecord(u, record + 1, USER_RECORD_SIZE - 1);
        user_indexName(u);
        writer_noteChanged(at, gen);
    }
    return true;
}

// Applies the images of a scan to the registry; false when memory ran out.
// `gap` is set when an image names a user beyond the next new one: the
// users between, whose registrations were lost, get placeholders and the
// replay goes on, so the users after them keep their uids.
bool applyImages(const std::vector<journal_image>& images, u64 gen, bool& gap)
{
    u32 lost = 0, firstLost = 0, namedFirst = 0;
    for (const journal_image& im : images) {
        user* u = user_find(im.uid);
        bool fresh = false;
        if (!u && im.uid > user_total) {
            if (!lost) {
                firstLost = user_total;
                namedFirst = im.uid;
            }
            lost += im.uid - user_total;
            gap = true;
            if (!addPlaceholders(im.uid, gen)) {
                sys_printError("Journal:Error - Out of memory replaying the journal at user %u\n", user_total);
                return false;
            }
        }
        if (!u) {
            u32 uid;
            u = user_add(&uid);
            if (!u) {
                sys_printError("Journal:Error - Out of memory replaying the journal at user %u\n", im.uid);
                return false;
            }
            fresh = true;
        }
        user decoded = *u;
        user_decodeRecord(&decoded, im.record + 1, USER_RECORD_SIZE - 1);
        if (fresh) {
            std::memcpy(u->name, decoded.name, 16);
        } else if (std::memcmp(u->name, decoded.name, 16) != 0) {
            user_setName(u, decoded.name);
        }
        u->flags = u8(decoded.flags & ~USER_ONLINE);
        std::memcpy(u->passHash, decoded.passHash, 8);
        u->ip = decoded.ip;
        u->createTime = decoded.createTime;
        u->lastTime = decoded.lastTime;
        u->regStamp = decoded.regStamp;
        u->fashion = decoded.fashion;
        u->map = decoded.map;
        u->x = decoded.x;
        u->y = decoded.y;
        u->state = decoded.state;
        u->exp = decoded.exp;
        u->seq = decoded.seq;
        if (fresh)
            user_indexName(u);
        writer_noteChanged(im.uid, gen);
    }
    if (lost)
        sys_printError("Journal:Warning - The journal names user %u of %u: %u user%s from uid %u, lost with damaged "
                       "bytes, %s kept as %sbanned placeholder%s with no name, and the replay goes on\n",
                       namedFirst, firstLost, lost, lost == 1 ? "" : "s", firstLost, lost == 1 ? "is" : "are",
                       lost == 1 ? "a " : "", lost == 1 ? "" : "s");
    return true;
}

}  // namespace

// A journal that cannot be used is left as it is; saves are refused, so
// that what it holds is never replaced by a save without it.
bool writer_refuse(const std::string& problem)
{
    sys_printError("Journal:Error - %s %s; it is left as it is, and saves are refused\n", writer_jf.shown.c_str(),
                 problem.c_str());
    writer_state.refusedWhy = writer_jf.shown + " " + problem + " at start-up";
    writer_state.refused = true;
    return false;
}

namespace {


// Copies the journal as it was beside it, before anything rewrites it, to
// its name + ".corrupt-" + its CRC-32C in hex: one copy per content, so a
// start that stops before the rewrite (a kill, a busy port, a refused
// rewrite) and the next one on the same journal leave one copy, not one a
// start. The copy is written under a temporary name, its CRC taken on the
// way, and renamed, so a copy by its name is always whole. Returns the
// copy's name (`already` when an earlier start made it), or "" on failure
// (with the line).
std::string copyAside(appendFile* from, bool& already)
{
    already = false;
    constexpr std::size_t BLOCK = 1 << 20;
    const std::string tmp = writer_jf.path + ".corrupt.tmp";
    int err = 0;
    appendFile* to = appendFile_create(tmp.c_str(), &err);
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[BLOCK]);
    if (to && !block)
        err = ENOMEM;
    u32 crc = 0;
    for (u64 at = 0; to && !err;) {
        std::size_t got = 0;
        err = appendFile_readAt(from, at, block.get(), BLOCK, &got);
        if (err || got == 0)
            break;
        crc = journal_crc32c(crc, block.get(), got);
        err = appendFile_write(to, block.get(), got);
        at += got;
    }
    if (to && !err)
        err = appendFile_sync(to);
    appendFile_close(to);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", crc);
    const std::string name = writer_jf.path + ".corrupt-" + hex;
    if (!err && appendFile_exists(name.c_str())) {
        appendFile_remove(tmp.c_str());
        already = true;
        return name;
    }
    if (!err)
        err = appendFile_replace(tmp.c_str(), name.c_str());
    if (err) {
        appendFile_remove(tmp.c_str());
        sys_printError("Journal:Error - Could not copy %s aside to %s: %s\n", writer_jf.shown.c_str(),
                       (writer_jf.shown + ".corrupt-<CRC>").c_str(), appendFile_errorText(err).c_str());
        return "";
    }
    return name;
}

void setAside(const std::string& why)
{
    std::string aside;
    int err = EEXIST;
    for (int tries = 0; tries < 100 && err == EEXIST; ++tries) {
        aside = journal_freeName(writer_jf.path, ".stale");
        err = appendFile_renameNew(writer_jf.path.c_str(), aside.c_str());
    }
    if (err)
        sys_printError("Journal:Error - %s %s; not applied, and it could not be moved aside: %s\n",
                     writer_jf.shown.c_str(), why.c_str(), appendFile_errorText(err).c_str());
    else
        sys_printError("Journal:Error - %s %s; not applied, moved aside to %s\n", writer_jf.shown.c_str(), why.c_str(),
                     (aside.size() > writer_jf.path.size() ? writer_jf.shown + aside.substr(writer_jf.path.size()) : aside).c_str());
}

}  // namespace

bool writer_openJournal(const std::string& db)
{
    u64 dbSize;
    u32 dbCrc;
    if (!database_loadIncomplete() && !journal_fileChecksum(db.c_str(), &dbSize, &dbCrc)) {
        sys_printError("Journal:Error - %s could not be read; the journal is off\n", db.c_str());
        return false;
    }
    if (database_loadIncomplete() || (dbSize + USER_RECORD_SIZE - 1) / USER_RECORD_SIZE != user_total) {
        sys_printError("Journal:Error - %s was not loaded completely; the journal is off\n", db.c_str());
        return false;
    }
    int err = 0;
    appendFile* f = appendFile_openExisting(writer_jf.path.c_str(), true, &err);
    if (!f && err != ENOENT)
        return writer_refuse("could not be read: " + appendFile_errorText(err));
    journal_scan s;
    if (f) {
        journal_progress progress = journal_progressStart("tarnwick-server: journal: replaying");
        s = journal_scanOpen(f, dbSize, dbCrc, &progress);
        if (!s.readable || s.outOfMemory) {
            appendFile_close(f);
            return writer_refuse(s.problem);
        }
    }
    writer_jf.changed.clear();
    writer_jf.live = 0;
    writer_jf.dbNow = {s.valid ? s.lastGeneration + 1 : 1, dbSize, dbCrc};
    bool gap = false;
    if (s.belongs) {
        writer_jf.dbNow.gen = s.from;
        if (!applyImages(s.images, s.from, gap)) {
            appendFile_close(f);
            return writer_refuse("could not be replayed: out of memory");
        }
        if (!s.images.empty())
            user_markDirty();
        if (s.damaged > 0)
            sys_printError("Journal:Warning - %s: damaged bytes at %llu skipped (%d stretch%s); the whole entries "
                           "after them are kept; entries kept: %d\n",
                           writer_jf.shown.c_str(), static_cast<unsigned long long>(s.firstDamage), s.damaged,
                           s.damaged == 1 ? "" : "es", s.entries);
        if (s.bytesKept < s.fileSize)
            sys_printError("Journal:Warning - %s: a torn or corrupt entry at byte %llu and the %llu bytes after it "
                           "cut off; entries kept: %d\n",
                           writer_jf.shown.c_str(), static_cast<unsigned long long>(s.bytesKept),
                           static_cast<unsigned long long>(s.fileSize - s.bytesKept), s.entries);
        else if (s.entriesApplied > 0 && s.damaged == 0)
            sys_printError("tarnwick-server: journal: %d entr%s (%zu record%s) replayed on top of %s\n", s.entriesApplied,
                         s.entriesApplied == 1 ? "y" : "ies", s.images.size(), s.images.size() == 1 ? "" : "s",
                         db.c_str());
    }
    const u64 lastGen = s.valid ? s.lastGeneration : 0;
    {
        std::lock_guard<std::mutex> g(writer_q.lock);
        writer_q.active = true;
        writer_q.gen = std::max<u64>({writer_jf.dbNow.gen, lastGen, 1});
        writer_q.chunks.clear();
        writer_q.count = 0;
    }
    if (writer_jf.dbNow.gen == 0)
        writer_jf.dbNow.gen = 1;
    writer_jf.open = true;
    writer_jf.reported = false;
    writer_jf.starved = writer_jf.saveAfterRewrite = false;
    writer_state.saveAsked = false;
    writer_jf.behind = false;
    writer_state.compactionLimit = std::max(WRITER_COMPACTION_MIN, dbSize / 2);
    const bool damaged = s.belongs && (s.bytesKept < s.fileSize || s.damaged > 0 || gap);
    if (s.belongs && !damaged) {
        writer_jf.file = f;  // appended to as it is: no rewrite that a full disk could refuse
        writer_jf.goodSize = s.fileSize;
        writer_noteSize();
        return true;
    }
    if (damaged) {
        bool already;
        const std::string copy = copyAside(f, already);
        if (copy.empty()) {
            appendFile_close(f);
            writer_jf.open = false;
            std::lock_guard<std::mutex> g(writer_q.lock);
            writer_q.active = false;
            return writer_refuse("could not be copied aside before its damage is cut off");
        }
        sys_printError(already ? "tarnwick-server: journal: %s as it was is kept in %s already; not copied again\n"
                               : "tarnwick-server: journal: %s as it was is kept in %s\n",
                       writer_jf.shown.c_str(), (writer_jf.shown + copy.substr(writer_jf.path.size())).c_str());
        writer_jf.file = f;
        writer_jf.behind = true;
    } else if (f) {
        appendFile_close(f);
        setAside(s.problem);
    }
    return writer_rewrite();
}

