// The journal's file format: entries of full record images, checkpoints that
// tie it to one server.db, and a scan that streams through a file of any
// size in a fixed buffer, keeping only the latest image of each account.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"
#include "store/store.h"

struct appendFile;

constexpr std::size_t JOURNAL_HEADER_SIZE = 32;
constexpr std::size_t JOURNAL_ENTRY_HEAD = 24;
constexpr std::size_t JOURNAL_ENTRY_TAIL = 4;
constexpr std::size_t JOURNAL_IMAGE_SIZE = 4 + 81;  // uid, record
constexpr u8 JOURNAL_KIND_RECORDS = 1;
constexpr u8 JOURNAL_KIND_CHECKPOINT = 2;

// Encoding: the 32-byte header, and an entry's head and CRC around a payload
// already in place (`len` bytes in all at `h`, or given as pieces).
void journal_writeHeader(u8 out[JOURNAL_HEADER_SIZE], u64 gen, u64 dbSize, u32 dbCrc);
void journal_sealEntry(u8* h, std::size_t len, u64 gen, u8 kind, u32 count);
// The head of an entry whose payload of `payload` bytes has CRC-32C `crc`
// continued from the head: fills the head; returns the tail's value.
void journal_entryHead(u8 h[JOURNAL_ENTRY_HEAD], u64 gen, u8 kind, u32 count, std::size_t payload);
// A checkpoint entry (44 bytes) for server.db contents of `size` bytes.
std::vector<u8> journal_checkpointEntry(u64 gen, u64 size, u32 crc);

u64 journal_le64(const u8* p);
void journal_le64Write(u8* p, u64 v);

// Reading a journal without applying it: the start-up replay, the tools and
// the tests.
struct journal_image {
    u32 uid;
    u8 record[81];  // the user's whole record as server.db stores it
};
struct journal_scan {
    bool exists = false;
    bool readable = true;     // false: it could not be opened or read (`problem`)
    bool valid = false;       // a journal of this format (header intact)
    bool belongs = false;     // continues the server.db it was checked against
    bool outOfMemory = false; // the images did not fit in memory
    u64 fileSize = 0;
    u64 bytesKept = 0;        // up to the end of the last whole entry
    u64 firstDamage = 0;      // where the first damaged or torn bytes begin (0: none)
    int damaged = 0;          // stretches of damaged bytes skipped
    int entries = 0;          // whole entries, checkpoints included
    int entriesApplied = 0;   // entries of records that a replay applies
    int checkpoints = 0;
    u64 lastGeneration = 0;   // the highest generation the file names
    u64 from = 0;             // the generation of the server.db it continues
    std::string problem;      // why it is not valid, or does not belong
    // What a replay applies: the latest image of each account, in uid order.
    std::vector<journal_image> images;
};
// How far a long read is, on standard error: once it has taken a second, one
// updating line on a terminal, a line every few seconds otherwise.
struct journal_progress {
    const char* what = "";  // the line's start, e.g. "tarnwick-server: journal: replaying"
    u64 start = 0;
    u64 last = 0;
};
journal_progress journal_progressStart(const char* what);
void journal_progressLine(journal_progress& p, u64 done, u64 total);

// Scans the journal at `path` against server.db contents of `dbSize` bytes
// with CRC-32C `dbCrc`. Never blocks on a FIFO or device (refused as not
// readable). `progress`, when given, is told how far the scan is.
journal_scan journal_scanFile(const char* path, u64 dbSize, u32 dbCrc, journal_progress* progress = nullptr);
journal_scan journal_scanOpen(appendFile* f, u64 dbSize, u32 dbCrc, journal_progress* progress = nullptr);
// Size and CRC-32C of the file at `path` (0 and 0 when it does not exist).
// Returns false on a read error.
bool journal_fileChecksum(const char* path, u64* size, u32* crc);

// The record that holds the place of an account whose registration the
// journal lost (in damaged bytes) when a later entry names a user after it,
// so that those users keep their uids: marker, banned, everything else zero
// (no name, no password).
void journal_placeholder(u8 out[81]);

// CRC-32C (Castagnoli), continued from `crc` (0 to start).
u32 journal_crc32c(u32 crc, const void* data, std::size_t len);

// The path beside `path` for a file set aside: `path` + `suffix`, or, when
// that exists, with "-2", "-3"... added, so that none replaces another.
std::string journal_freeName(const std::string& path, const std::string& suffix);
// "YYYYMMDD-HHMMSS" (UTC) for the names of copies set aside.
std::string journal_stamp();
