// A backup of the store while the server runs: server.db with the journal
// beside it applied, written atomically to a file of the operator's choosing.
// It takes no lock the server holds: it reads server.db, then the journal,
// and tries again when the journal no longer continues what was read (a
// save put new contents in place meanwhile).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "accounts/user.h"
#include "core/output.h"
#include "platform/appendfile.h"
#include "platform/file.h"
#include "store/database.h"
#include "store/journal.h"

namespace {

constexpr std::size_t BLOCK = std::size_t(8192) * USER_RECORD_SIZE;

std::string journalBeside(const std::string& db)
{
    const std::size_t slash = db.find_last_of("/\\");
    return (slash == std::string::npos ? std::string() : db.substr(0, slash + 1)) + JOURNAL_PATH;
}

// One record as the server loads it: a short last record is laid over
// zeroes, the online bit cleared.
void wholeRecord(const u8* r, std::size_t present, u8 out[81])
{
    user u{};
    user_decodeRecord(&u, r + 1, int(present - 1));
    u.flags &= u8(~USER_ONLINE);
    user_encodeRecord(&u, out);
    out[0] = r[0];
}

// Whether `a` and `b` name one file once links are followed (hard links
// and other spellings of one path included).
bool sameFile(const std::string& a, const std::string& b)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec)
        return true;
    const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
    const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && pa == pb;
}

}  // namespace

int store_backup(const char* dbPath, const char* out, std::string& problem)
{
    std::string db;
    if (sys_fileResolve(dbPath, db) != 0)
        db = dbPath;
    const std::string journal = journalBeside(dbPath);
    // The output replaces what it names: never the store it is made of, and
    // never a file from a store that is not there (a wrong directory).
    for (const std::string& input : {std::string(dbPath), journal})
        if (sameFile(out, input)) {
            problem = std::string("refused: ") + out + " is " + input + ", the input of the backup";
            return EINVAL;
        }
    if (!appendFile_exists(db.c_str()) && !appendFile_exists(journal.c_str())) {
        problem = "nothing to back up: neither " + db + " nor " + journal + " exists";
        return ENOENT;
    }
    journal_progress progress = journal_progressStart("backup: reading the journal");
    for (int attempt = 0; attempt < 5; ++attempt) {
        u64 size;
        u32 crc;
        if (!journal_fileChecksum(db.c_str(), &size, &crc)) {
            problem = "cannot read " + db;
            return EIO;
        }
        journal_scan s = journal_scanFile(journal.c_str(), size, crc, &progress);
        if (s.exists && !s.readable) {
            problem = "journal " + journal + " " + s.problem;
            return EIO;
        }
        if (s.outOfMemory) {
            problem = "out of memory reading journal " + journal;
            return ENOMEM;
        }
        if (s.exists && s.valid && !s.belongs)
            continue;  // a save came in between: read both again
        int err = 0;
        appendFile* in = appendFile_openExisting(db.c_str(), false, &err);
        if (!in && err != ENOENT) {
            problem = "cannot read " + db + ": " + appendFile_errorText(err);
            return err;
        }
        u32 readCrc = 0;
        u64 readSize = 0;
        std::size_t next = 0;  // the next journal image
        const std::vector<journal_image>& images = s.images;
        err = sys_fileReplace(out, [&](sys_file& f) {
            std::unique_ptr<u8[]> block(new (std::nothrow) u8[BLOCK + USER_RECORD_SIZE]);
            if (!block)
                return ENOMEM;
            u64 uid = 0;
            for (u64 at = 0; in;) {
                std::size_t got = 0;
                if (const int e = appendFile_readAt(in, at, block.get(), BLOCK, &got))
                    return e;
                if (got == 0)
                    break;
                readCrc = journal_crc32c(readCrc, block.get(), got);
                readSize += got;
                at += got;
                for (std::size_t off = 0; off < got; off += USER_RECORD_SIZE, ++uid) {
                    u8* r = &block[off];
                    const std::size_t present = std::min<std::size_t>(USER_RECORD_SIZE, got - off);
                    u8 whole[81];
                    wholeRecord(r, present, whole);
                    while (next < images.size() && images[next].uid < uid)
                        ++next;
                    if (next < images.size() && images[next].uid == uid) {
                        std::memcpy(whole, images[next].record, 81);
                        whole[1] &= u8(~USER_ONLINE);
                    }
                    std::memcpy(r, whole, 81);
                }
                const std::size_t records = (got + USER_RECORD_SIZE - 1) / USER_RECORD_SIZE;
                if (const int e = sys_fileWrite(f, block.get(), records * USER_RECORD_SIZE))
                    return e;
            }
            // Accounts the journal added after server.db's, in order; a uid
            // it skips (lost with damaged bytes) is held by a placeholder,
            // as in the server's replay.
            for (; next < images.size(); ++uid) {
                u8 whole[81];
                if (images[next].uid == uid) {
                    std::memcpy(whole, images[next++].record, 81);
                    whole[1] &= u8(~USER_ONLINE);
                } else {
                    journal_placeholder(whole);
                }
                if (const int e = sys_fileWrite(f, whole, 81))
                    return e;
            }
            return 0;
        });
        appendFile_close(in);
        if (err) {
            problem = "cannot write " + std::string(out) + ": " + sys_fileErrorText(err);
            return err;
        }
        if (readSize == size && readCrc == crc)
            return 0;
        // server.db changed while it was read: again.
    }
    problem = "server.db kept changing while it was read; try again";
    return EAGAIN;
}
