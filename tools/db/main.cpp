// tarnwick-db: reads server.db and shows its accounts. It never writes the
// file: an operator may run it next to a live server. "dat" shows and writes
// server.dat.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <map>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/journal.h"
#include "accounts/user.h"
#include "common/cli.h"
#include "core/events.h"
#include "db/dat.h"
#include "db/pg.h"

namespace {

// Inspects, checks, exports and copies a file of fixed-size account records, or hands the command
// to a database or settings-file handler. The reading path starts in readRecords, which cuts the
// bytes into records, goes on to replayedRecords, which lays the journal's images over them by
// uid, and ends in the table or JSON printer. A uid is a record's index throughout, so the order
// of the vector must be kept. check looks at the bare file and reports on the journal separately,
// and backup leaves its work to the store.
const char* const helpText = R"(usage: tarnwick-db COMMAND FILE

Reads a user database (server.db): records of 81 bytes, one an account, in
the order of their user ids. The tool only reads; it never writes server.db
(backup writes a copy elsewhere).

Commands:
  list FILE     a table of the accounts: uid (as the server gives it at
                load: the record's place in the file, from 0), name, flags
                in words, map, position and experience
  check FILE    looks for records whose marker byte is not 0x18, a last
                record shorter than 81 bytes, and names used more than once
                (the server only ever finds the first of them); prints each
                finding and exits with status 1 when there is any
  export FILE   every record as one JSON object a line
  backup [FILE] OUT
                writes OUT, atomically: one consistent server.db made of
                FILE (server.db in the working directory when not given)
                with its journal applied, whole records only; safe to run
                beside a running server, which it never holds up. FILE
                comes first, as for every command; an OUT that is FILE or
                its journal (through any name or link) is refused, and so
                is a backup when neither FILE nor its journal exists
  schema URI    creates the accounts schema in the PostgreSQL database at
                URI (a libpq URI without a password), or upgrades an older
                one; refuses one newer than this version knows
  import FILE URI
                copies the accounts of a server.db into that database, which
                must hold none yet (uids kept; a name used twice stays with
                its first account)
  export URI OUT, backup URI OUT
                writes OUT, atomically: a server.db of every account in the
                database, read inside one snapshot (a REPEATABLE READ
                transaction), so it is consistent while servers write
  dat show FILE the fields of a server.dat: port, protocol version, map
                total (a field the file does not hold shows its default)
  dat set FILE [--port P] [--version V] [--maps N]
                writes those fields into server.dat (created when missing,
                with the defaults 10101, 1 and 1 for the fields not given)

The journal beside FILE (server.journal in the same directory), when there
is one, holds the changes made since the server's last save. list and export
show the accounts as the server will load them, with the journal replayed on
top of FILE (records it changed or added carry "journal":true in the
export); check also reports the journal's entries and whether it would
replay cleanly.

Flags: banned, frozen; the online bit, which the server clears at load, is
not shown. Names print up to their first NUL byte, with bytes outside
printable ASCII as \xNN.

Options: --version (first) prints the tool's version and the protocol
version; -h, --help prints this help.

Exit status: 0 on success, 1 when check finds something or the file cannot
be read or written, 2 on a bad command line.
)";

// One slot of the file with its decoded account. marker and length keep what the file held, so a
// bad slot can still be reported after it was decoded like the others.
struct record {
    std::size_t offset;  // of the marker byte
    u8 marker;
    int length;          // bytes present, 81 for a whole record
    user u;
};

// A FIFO or a device would block the read, or never end it.
void refuseIrregular(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    // A missing path passes, as does one whose status cannot be read, so that the read that
    // follows reports the reason. status follows symbolic links, so a link to a regular file
    // passes as well.
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
        !std::filesystem::is_directory(st))
        tool_fail("cannot read %s: not a regular file", path.c_str());
}

// Cuts the file into 81-byte slots, of which the last may be shorter: 100 bytes give a whole
// record at offset 0 and one of length 19 at offset 81. An empty file gives no records. Bad
// markers are kept for the callers to judge.
std::vector<record> readRecords(const std::string& path)
{
    std::vector<u8> raw;
    std::string err;
    refuseIrregular(path);
    if (!tool_readFile(path, raw, err))
        tool_fail("cannot read %s: %s", path.c_str(), err.c_str());
    std::vector<record> out;
    for (std::size_t at = 0; at < raw.size(); at += USER_RECORD_SIZE) {
        // Value-initialised, so a field that nothing below sets reads as 0.
        record r{};
        r.offset = at;
        r.marker = raw[at];
        r.length = int(std::min<std::size_t>(USER_RECORD_SIZE, raw.size() - at));
        user_decodeRecord(&r.u, &raw[at + 1], r.length - 1);
        // Before the push, out.size() is the index of this record, so the uid is its place in the
        // file. replayedRecords and the export index their vectors by it.
        r.u.uid = u32(out.size());
        r.u.flags &= u8(~USER_ONLINE);
        out.push_back(r);
    }
    return out;
}

// Keeps the directory with its slash and puts the journal's name after it: "a/server.db" gives
// "a/" followed by JOURNAL_PATH, and a name without a slash gives JOURNAL_PATH alone.
std::string journalPathFor(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + JOURNAL_PATH;
}

// Scans the journal beside `path` against it.
journal_scan scanJournal(const std::string& path)
{
    u64 size;
    u32 crc;
    refuseIrregular(path);
    journal_progress progress = journal_progressStart("tarnwick-db: reading the journal");
    // The scan compares the journal with the size and checksum of the accounts file, so these have
    // to be taken first.
    if (!journal_fileChecksum(path.c_str(), &size, &crc))
        tool_fail("cannot read %s", path.c_str());
    return journal_scanFile(journalPathFor(path).c_str(), size, crc, &progress);
}

// Lays a journal's record over `r`, the record of `uid` after the replay.
void fromJournal(record& r, u32 uid, const u8 image[81])
{
    // For example, uid 3 goes to offset 243.
    r.offset = std::size_t(uid) * USER_RECORD_SIZE;  // where the next save puts it
    r.marker = USER_RECORD_MARKER;
    r.length = USER_RECORD_SIZE;
    // As in readRecords, the first byte is the marker's place and is skipped, which leaves 80
    // bytes to decode.
    user_decodeRecord(&r.u, image + 1, USER_RECORD_SIZE - 1);
    r.u.uid = uid;
    r.u.flags &= u8(~USER_ONLINE);
}

// The records as the server leaves them after replaying the journal:
// `touched` marks those the journal changed or added. A uid the journal
// skips past the end gets a placeholder, as in the replay.
std::vector<record> replayedRecords(const std::string& path, std::vector<bool>& touched)
{
    std::vector<record> recs = readRecords(path);
    // touched runs parallel to recs, with the same length and index, so whatever adds to one must
    // add to the other.
    touched.assign(recs.size(), false);
    const journal_scan s = scanJournal(path);
    for (const journal_image& im : s.images) {
        // The test is >= so that the uid itself gets a slot as well. With 5 records and an image
        // for uid 7, placeholders 5, 6 and 7 are added, and the last is overwritten right after
        // the loop.
        while (im.uid >= recs.size()) {
            u8 placeholder[81];
            journal_placeholder(placeholder);
            recs.push_back(record{});
            fromJournal(recs.back(), u32(recs.size() - 1), placeholder);
            touched.push_back(true);
        }
        // Images are laid down in the order of the scan, so a later one for the same uid would
        // replace an earlier one.
        fromJournal(recs[im.uid], im.uid, im.record);
        touched[im.uid] = true;
    }
    return recs;
}

// The name's text up to its first NUL, printable and unambiguous.
std::string nameText(const user& u) { return event_escape(u.name, sizeof u.name); }

// Compares names by their raw bytes, unescaped. Bytes after the first NUL do not count, and a name
// that fills all 16 bytes has no NUL, hence the bound.
std::string nameKey(const user& u)
{
    std::size_t n = strnlen(reinterpret_cast<const char*>(u.name), 16);
    return std::string(reinterpret_cast<const char*>(u.name), n);
}

std::string flagWords(u8 flags)
{
    std::string s;
    // Puts a comma before each word but the first.
    auto add = [&s](const std::string& w) { s += (s.empty() ? "" : ",") + w; };
    if (flags & USER_BANNED)
        add("banned");
    if (flags & USER_FROZEN)
        add("frozen");
    // Bits without a word of their own are shown as numbers, so an unexpected flag stays visible:
    // with 0x08 and 0x40 set, "0x08,0x40" is added. flags is 8 bits wide, so the loop ends after
    // 0x80.
    for (int bit = 8; bit < 256; bit <<= 1)
        if (flags & bit) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02X", bit);
            add(buf);
        }
    // The dash keeps the column filled in the table when no flag is set.
    return s.empty() ? "-" : s;
}

// The address whose bytes in network order are `ip` least significant first.
std::string ipText(u32 ip)
{
    // The longest result is four three-digit numbers and three dots, 15 characters, which with the
    // NUL fills the buffer exactly.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
    return buf;
}

// Gives two lower-case digits a byte, zero-padded, so n bytes become 2n characters and the
// position of each byte can be computed.
std::string hex(const u8* p, int n)
{
    std::string s;
    char buf[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

std::string jsonNumber(f32 v)
{
    // JSON has no notation for infinity or NaN, so these become null and the line still parses.
    return std::isfinite(v) ? tool_formatFloat(v) : "null";
}

// Name bytes up to the first NUL as a JSON string; bytes 0x80 and up are
// taken as Latin-1 so that every name gives valid text.
std::string jsonName(const user& u)
{
    std::string s = "\"";
    // The bound of 16 matters for a name that uses its whole field and so has no NUL.
    for (int i = 0; i < 16 && u.name[i]; ++i) {
        u8 c = u.name[i];
        char buf[8];
        // A bare quote or backslash would end the string early or start an escape.
        if (c == '"' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            s += char(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        }
    }
    return s + "\"";
}

std::string positionText(f32 v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", double(v));
    return buf;
}

// list and export show a file as the server would load it; one where most
// records lack the marker is refused (a text, an image: no server.db), a few
// are named on standard error.
void checkLooksLikeServerDb(const std::string& path)
{
    const std::vector<record> recs = readRecords(path);
    std::size_t bad = 0;
    // The test adds 0 or 1, so a record that both lacks its marker and is cut short counts once.
    for (const record& r : recs)
        bad += r.marker != USER_RECORD_MARKER || r.length < USER_RECORD_SIZE;
    // An empty file has no bad records and is accepted here.
    if (bad == 0)
        return;
    const std::string what = std::to_string(bad) + " of " + tool_count(recs.size(), "record", "records") +
                             (bad == 1 ? " has no 0x18 marker or is cut short" : " have no 0x18 marker or are cut short");
    // Refused when more than half are bad: 2 of 4 passes with a warning, 3 of 5 does not. A file
    // with one record, and that one bad, is refused.
    if (bad * 2 > recs.size())
        tool_fail("%s does not look like a server.db: %s (tarnwick-db check %s names them)", path.c_str(),
                  what.c_str(), path.c_str());
    tool_warn("%s: %s (tarnwick-db check %s names them; the server loads them as they stand)", path.c_str(),
              what.c_str(), path.c_str());
}

int cmdList(const std::string& path)
{
    // Runs before the first line is printed, so a refused file does not leave half a table behind.
    checkLooksLikeServerDb(path);
    std::vector<bool> touched;
    std::vector<record> recs = replayedRecords(path, touched);
    std::printf("%5s  %-16s %-14s %5s %9s %9s %8s\n", "uid", "name", "flags", "map", "x", "y",
                "exp");
    for (const record& r : recs)
        std::printf("%5u  %-16s %-14s %5u %9s %9s %8d\n", r.u.uid, nameText(r.u).c_str(),
                    flagWords(r.u.flags).c_str(), r.u.map, positionText(r.u.x).c_str(),
                    positionText(r.u.y).c_str(), r.u.exp);
    // Counts the records after the replay, placeholders included, so the number can be higher than
    // what check prints for the same file.
    std::printf("%zu account%s\n", recs.size(), recs.size() == 1 ? "" : "s");
    return 0;
}

// Adds what keeps the journal beside `path` from replaying cleanly to
// `findings`; returns a line that sums it up (empty when there is none).
std::string checkJournal(const std::string& path, std::size_t records, std::vector<std::string>& findings)
{
    // The tests below run from the worst case to the mildest. The first three return early,
    // because the counts and images further down are of use just for a journal the server would
    // replay.
    const journal_scan s = scanJournal(path);
    const std::string name = journalPathFor(path);
    if (!s.exists)
        return "";
    char buf[320];
    // What keeps the server from using the journal is a finding, so check exits with 1 even when
    // each record is in order.
    if (!s.readable || s.outOfMemory) {
        std::snprintf(buf, sizeof buf, "journal %s %s: the server leaves it as it is and refuses every save",
                      name.c_str(), s.problem.c_str());
        findings.push_back(buf);
        return "";
    }
    if (!s.valid || !s.belongs) {
        std::snprintf(buf, sizeof buf, "journal %s %s: the server moves it aside and applies none of it",
                      name.c_str(), s.problem.c_str());
        findings.push_back(buf);
        return "";
    }
    // Does not return: the entries after the damage are still replayed, so a torn end can be
    // reported as well and the summary is still made.
    if (s.damaged > 0) {
        std::snprintf(buf, sizeof buf,
                      "journal %s: damaged bytes at byte %llu (%d stretch%s); the server copies the journal aside "
                      "and applies the whole entries after them",
                      name.c_str(), static_cast<unsigned long long>(s.firstDamage), s.damaged,
                      s.damaged == 1 ? "" : "es");
        findings.push_back(buf);
    }
    // bytesKept is both the length of the part kept and the offset of the first byte dropped. With
    // 900 of 1000 bytes kept, the message names byte 900 and a cut of 100 bytes.
    if (s.bytesKept < s.fileSize) {
        std::snprintf(buf, sizeof buf,
                      "journal %s: a torn or corrupt entry at byte %llu; the server keeps the %d entr%s "
                      "before it and cuts off %llu byte%s",
                      name.c_str(), static_cast<unsigned long long>(s.bytesKept), s.entries, s.entries == 1 ? "y" : "ies",
                      static_cast<unsigned long long>(s.fileSize - s.bytesKept), s.fileSize - s.bytesKept == 1 ? "" : "s");
        findings.push_back(buf);
    }
    // Follows the number of accounts as the replay would grow it, by the same rule as
    // replayedRecords but without building records. With 5 accounts and images for uids 5 and 8,
    // the first just appends and makes the total 6; the second reports two placeholders, for 6 and
    // 7, and makes it 9.
    std::size_t total = records;
    for (const journal_image& im : s.images) {
        if (im.uid > total) {
            const std::size_t lost = im.uid - total;
            std::snprintf(buf, sizeof buf,
                          "journal %s: a record for user %u, beyond the %zu accounts; the server keeps %zu "
                          "placeholder%s (banned, no name) for the users lost before it and replays the rest",
                          name.c_str(), im.uid, total, lost, lost == 1 ? "" : "s");
            findings.push_back(buf);
        }
        if (im.uid >= total)
            total = std::size_t(im.uid) + 1;
    }
    // Returned rather than added to the findings, so a journal that replays cleanly leaves the
    // exit status at 0.
    std::snprintf(buf, sizeof buf,
                  "journal %s: %d entr%s (%d checkpoint%s), %d to replay with %zu record%s, %zu account%s after "
                  "replay",
                  name.c_str(), s.entries, s.entries == 1 ? "y" : "ies", s.checkpoints, s.checkpoints == 1 ? "" : "s",
                  s.entriesApplied, s.images.size(), s.images.size() == 1 ? "" : "s", total, total == 1 ? "" : "s");
    return buf;
}

int cmdCheck(const std::string& path)
{
    // Takes the records as the file holds them, without the replay, so that the findings describe
    // the bytes on disk.
    std::vector<record> recs = readRecords(path);
    std::vector<std::string> findings;
    char buf[160];
    std::map<std::string, u32> firstWithName;
    for (const record& r : recs) {
        if (r.marker != USER_RECORD_MARKER) {
            // Two offsets are printed because the server names the byte after the marker: record 2
            // starts at 162 and the server reports 000000A3, which is 163.
            std::snprintf(buf, sizeof buf,
                          "record %u at offset %zu: marker 0x%02X instead of 0x18 (the server "
                          "reports offset %08zX and loads it anyway)",
                          r.u.uid, r.offset, r.marker, r.offset + 1);
            findings.push_back(buf);
        }
        // Tested apart from the marker, so one record can give two findings.
        if (r.length < USER_RECORD_SIZE) {
            std::snprintf(buf, sizeof buf,
                          "record %u at offset %zu: only %d of 81 bytes (the file is cut short; "
                          "the missing fields load as 0)",
                          r.u.uid, r.offset, r.length);
            findings.push_back(buf);
        }
        // emplace leaves an existing entry alone, so the map keeps the first uid with each name:
        // if records 0, 4 and 9 share one, both 4 and 9 are reported against 0. Records with an
        // empty name share a key too.
        auto [it, fresh] = firstWithName.emplace(nameKey(r.u), r.u.uid);
        if (!fresh) {
            std::snprintf(buf, sizeof buf,
                          "record %u: name \"%s\" is already used by record %u, which the "
                          "server finds instead",
                          r.u.uid, nameText(r.u).c_str(), it->second);
            findings.push_back(buf);
        }
    }
    // Runs before anything is printed, since it can add findings that belong in the list and in
    // the count below.
    const std::string journal = checkJournal(path, recs.size(), findings);
    for (const std::string& f : findings)
        std::printf("%s\n", f.c_str());
    if (!journal.empty())
        std::printf("%s\n", journal.c_str());
    std::printf("%zu record%s, %zu finding%s\n", recs.size(), recs.size() == 1 ? "" : "s",
                findings.size(), findings.size() == 1 ? "" : "s");
    return findings.empty() ? 0 : 1;
}

int cmdBackup(const std::string& path, const std::string& out)
{
    std::string problem;
    // Any result other than 0 is a failure, and problem then holds the message to show.
    if (store_backup(path.c_str(), out.c_str(), problem) != 0)
        tool_fail("%s", problem.c_str());
    return 0;
}

int cmdExport(const std::string& path)
{
    // Comes before the first line of output, so a refused file gives no partial export.
    checkLooksLikeServerDb(path);
    std::vector<bool> touched;
    const std::vector<record> recs = replayedRecords(path, touched);
    for (const record& r : recs) {
        const user& u = r.u;
        std::string fashion;
        for (int i = 0; i < 10; ++i)
            fashion += (i ? "," : "") + std::to_string(u.fashion[i]);
        // Each record is one line, so the output can be read line by line. name stops at the first
        // NUL, while nameBytes gives all 16 bytes of the field, including what follows the NUL.
        // The order of the arguments has to match the format exactly.
        std::printf("{\"uid\":%u,\"offset\":%zu,\"marker\":%u,\"length\":%d,\"flags\":%u,"
                    "\"banned\":%s,\"frozen\":%s,\"name\":%s,\"nameBytes\":\"%s\","
                    "\"passHash\":\"%s\",\"ip\":\"%s\",\"createTime\":%u,\"lastTime\":%u,"
                    "\"regStamp\":%u,\"fashion\":[%s],\"map\":%u,\"x\":%s,\"y\":%s,"
                    "\"state\":%u,\"exp\":%d,\"seq\":%u%s}\n",
                    u.uid, r.offset, r.marker, r.length, u.flags,
                    (u.flags & USER_BANNED) ? "true" : "false",
                    (u.flags & USER_FROZEN) ? "true" : "false", jsonName(u).c_str(),
                    hex(u.name, 16).c_str(), hex(u.passHash, 8).c_str(), ipText(u.ip).c_str(),
                    u.createTime, u.lastTime, u.regStamp, fashion.c_str(), u.map,
                    jsonNumber(u.x).c_str(), jsonNumber(u.y).c_str(), u.state, u.exp, u.seq,
                    touched[u.uid] ? ",\"journal\":true" : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    tool_name = "tarnwick-db";
    if (tool_helpOrVersion(argc, argv, [] { std::fputs(helpText, stdout); }))
        return 0;
    std::string cmd = argv[1];
    // dat splits its own arguments because it takes options, and the split below is given none.
    // argv + 2 starts after the word "dat", as db_dat expects.
    if (cmd == "dat")
        return tool_finish(db_dat(argc - 2, argv + 2));
    toolArgs a = tool_splitArgs(argc, argv, 2, {});
    // Asked first because export and backup exist for files and for databases, and the place of a
    // URI among the arguments decides. -1 lets the file commands go on; 0 is a success and must
    // count as handled, hence the >= below.
    const int onDatabase = db_pg(cmd, a.positional);
    if (onDatabase >= 0)
        return tool_finish(onDatabase);
    if (cmd == "backup") {
        // A single argument is OUT, not FILE; the source is then server.db in the working
        // directory.
        if (a.positional.size() == 1)
            return tool_finish(cmdBackup("server.db", a.positional[0]));
        if (a.positional.size() == 2)
            return tool_finish(cmdBackup(a.positional[0], a.positional[1]));
        tool_usage("usage: tarnwick-db backup [FILE] OUT");
    }
    // These commands share one signature and take one FILE, so the argument count is checked once
    // for them all. nullptr marks a word that is none of them.
    int (*run)(const std::string&) = cmd == "list"     ? cmdList
                                     : cmd == "check"  ? cmdCheck
                                     : cmd == "export" ? cmdExport
                                                       : nullptr;
    if (!run)
        tool_usage("unknown command '%s'", cmd.c_str());
    if (a.positional.size() != 1)
        tool_usage("usage: tarnwick-db %s FILE", cmd.c_str());
    return tool_finish(run(a.positional[0]));
}
