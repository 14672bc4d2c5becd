// What the journal costs the game, in process, side by side with it off and
// on, at a million accounts: the tick pass with 10,000 users online moving
// once a second (paced in real time, so the journal thread runs as it would
// in service), registrations/s and logins/s through the dispatch, and the
// journal's bytes per second and its size when a save would fold it in.
// Usage: tarnwick-bench-journal [--quick]
//        tarnwick-bench-journal --replay [GIB]: a journal of GIB GiB (3) of
//        repeated records for 100,000 accounts, replayed by the server's
//        start-up and read by tarnwick-db check, list and export: the time and
//        the peak resident memory of each, beside the same without the journal.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store/journal.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/owner.h"
#include "net/loop.h"
#include "net/transport.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "wire.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The test clock and the loop both begin at this reading, in milliseconds; tickPhase then moves
// the clock on from it by hand.
constexpr u32 START = 1000;
constexpr u32 MILLION = 1000000;
constexpr u32 ONLINE = 10000;
const char* const PASSWORD = "secret";

// Holds just the latest datagram sent while capture is the hook. Each send overwrites it, so a
// caller has to read its reply right after handle returns, as tickPhase does for the logins.
u8 lastReply[256];
int lastLen = 0;

void capture(const u8* data, int len, const sys_addr&)
{
    std::memcpy(lastReply, data, std::size_t(len));
    lastLen = len;
}

void discard(const u8*, int, const sys_addr&) {}

// Runs the posted jobs before the datagram, so the phases' request times include the work other
// threads have handed to the loop.
void handle(const u8* data, int len, const sys_addr& from)
{
    world_runPosted();
    net_handleDatagram(data, len, from);
}

double secondsSince(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// Counts the calling thread alone, so the journal thread's work and time spent descheduled stay
// out of the pass's CPU figure.
double threadCpuMicros()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// User and system time of all threads of the process, which is where the journal thread's own cost
// shows up.
double cpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void freshWorld()
{
    // Sends are unhooked while the old world is torn down. The clock is set before net_loopStart,
    // so the loop starts at the same time the clock reads.
    net_setSendHook(nullptr);
    game_mapDestroy();
    store_resetForTest();
    core_resetForTest();
    game_mapCreate(1);
    sys_tickUseTestClock(START);
    net_loopStart(START);
    net_setSendHook(capture);
}

// A million accounts "a0000000".. registered through the dispatch and saved.
void makeDatabase(const std::string& db)
{
    freshWorld();
    const sys_addr from = sys_addrLoopback(40000);
    u8 buf[256];
    char name[16];
    for (u32 i = 0; i < MILLION; ++i) {
        bench::nameOf(name, "a", i);
        handle(buf, bench::buildRegister(buf, i, name, PASSWORD), from);
    }
    // The replies to the registrations are not looked at, so this count is what catches a refused
    // one. The save is only tried when all million are there.
    if (user_total != MILLION || !user_saveTo(db.c_str())) {
        std::fprintf(stderr, "could not build %s\n", db.c_str());
        std::exit(1);
    }
}

// The results of one run. The hold shares are fractions of elapsed time, turned into percent only
// when printed, and journalBytes stays 0 in a run without the journal.
struct figures {
    double passMeanUs = 0, passP99Us = 0, passCpuUs = 0, moveUs = 0, cpuPerSecond = 0;
    double registrationsPerSecond = 0, loginsPerSecond = 0;
    double journalBytesPerSecond = 0;
    double holdShareTick = 0, holdShareRegister = 0, longestHoldMs = 0;
    u64 journalBytes = 0;
};

// 10,000 users log in; then for `seconds` every 100 ms a tenth of them moves
// and a pass runs, both timed on the loop.
void tickPhase(u32 seconds, figures& out)
{
    const sys_addr from = sys_addrLoopback(40001);
    std::vector<std::pair<u32, std::array<u8, 8>>> sessions;
    u8 buf[256];
    char name[16];
    for (u32 k = 0; k < ONLINE; ++k) {
        // Spreads the logins over the registry without repeats: the multiplier shares no factor
        // with 1,000,000, so different k below a million give different accounts. k = 0, 1, 2, 3
        // give 0, 435761, 871522, 307283. The product is taken in 64 bits because 32 would wrap
        // and lose this.
        const u32 i = u32((u64(k) * 2654435761u) % MILLION);
        bench::nameOf(name, "a", i);
        handle(buf, bench::buildLogin(buf, k, name, PASSWORD), from);
        if (bench::replyType(lastReply) != TYPE_LOGINOK) {
            std::fprintf(stderr, "login failed\n");
            std::exit(1);
        }
        // The token is copied out of lastReply because the next login's reply overwrites it. The
        // moves below need it together with the uid.
        std::array<u8, 8> token;
        std::memcpy(token.data(), bench::replyToken(lastReply), 8);
        sessions.emplace_back(bench::replyUid(lastReply), token);
    }
    // From here on the replies are dropped without a copy, so the harness adds as little as
    // possible to the timed moves and passes.
    net_setSendHook(discard);
    journal_flush();  // the logins' records are not the moves'
    std::vector<double> passes;
    double moveSeconds = 0, passCpu = 0;
    u64 moves = 0;
    // These counters have been running since before this phase, so only the differences taken
    // after the loop belong to it.
    const u64 bytesBefore = journal_bytesWritten();
    const u64 heldBefore = journal_heldMicros();
    const double cpuBefore = cpuSeconds();
    const auto begin = clock_type::now();
    u32 now = START;
    for (u32 step = 0; step < seconds * 10; ++step) {
        now += 100;
        sys_tickSet(now);
        const auto m = clock_type::now();
        // Each step moves the 1,000 users whose k ends in the step's last digit: step 13 moves 3,
        // 13, 23 and so on up to 9993. Ten steps of 100 ms cover all 10,000 once.
        for (u32 k = step % 10; k < ONLINE; k += 10) {
            const auto& [uid, token] = sessions[k];
            // Shifts a user by one each second, so no move repeats the position before it; x stays
            // within 3 to 10. User 13 is sent to x = 8 at step 3 and x = 9 at step 13, with y
            // fixed at 8.
            const float x = 3.0f + float((step / 10 + k) % 8);
            handle(buf, bench::buildMove(buf, step, uid, token.data(), 0, x, 3.0f + float(k % 8), step), from);
            ++moves;
        }
        moveSeconds += secondsSince(m);
        const auto p = clock_type::now();
        {
            // The posted jobs count towards the pass's wall time but not its CPU time, which is
            // read around tick_pass alone.
            world_runPosted();
            const double cpu = threadCpuMicros();
            tick_pass(now);
            passCpu += threadCpuMicros() - cpu;
        }
        passes.push_back(secondsSince(p) * 1e6);
        // The deadline is reckoned from the start of the phase, not from the end of the last pass,
        // so a slow step does not push back the ones after it. A step that is already late goes on
        // at once.
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(100 * (step + 1)));
    }
    const double elapsed = secondsSince(begin);
    // Elapsed time includes the sleeps between steps, so this and the two rates below are per
    // second of paced service, not per second of busy loop.
    out.holdShareTick = double(journal_heldMicros() - heldBefore) / 1e6 / elapsed;
    out.cpuPerSecond = (cpuSeconds() - cpuBefore) / elapsed;
    out.journalBytesPerSecond = double(journal_bytesWritten() - bytesBefore) / elapsed;
    double sum = 0;
    for (double v : passes)
        sum += v;
    out.passMeanUs = sum / double(passes.size());
    out.passCpuUs = passCpu / double(passes.size());
    std::sort(passes.begin(), passes.end());
    // The list must be sorted first. A 10 s run has 100 passes and a quick one 30, giving index 99
    // and 29, so at these lengths the figure is the slowest pass.
    out.passP99Us = passes[std::min(passes.size() - 1, passes.size() * 99 / 100)];
    out.moveUs = moveSeconds * 1e6 / double(moves);
    net_setSendHook(capture);
}

// Registrations of new names for `seconds`, against the full registry.
void registrationPhase(double seconds, figures& out)
{
    const sys_addr from = sys_addrLoopback(40002);
    u8 buf[256];
    char name[16];
    const u64 heldBefore = journal_heldMicros();
    u64 longest = 0;
    journal_heldMicros(&longest);
    const auto t = clock_type::now();
    u32 count = 0;
    // The clock is read once per 1,000 requests to keep its cost out of the rate. The phase may
    // therefore overrun, which is why the rate divides by the time it really took.
    while (secondsSince(t) < seconds)
        for (u32 end = count + 1000; count < end; ++count) {
            // The prefix differs from the database's "a", so these names do not collide with the
            // million accounts already loaded.
            bench::nameOf(name, "n", count);
            handle(buf, bench::buildRegister(buf, count, name, PASSWORD), from);
        }
    const double took = secondsSince(t);
    out.registrationsPerSecond = double(count) / took;
    out.holdShareRegister = double(journal_heldMicros(&longest) - heldBefore) / 1e6 / took;
    // Uses the value the journal_heldMicros call just above stored in longest, so it has to come
    // after that line. Microseconds become milliseconds.
    out.longestHoldMs = double(longest) / 1000;
}

// Logins of accounts spread across the million for `seconds`.
void loginPhase(double seconds, figures& out)
{
    const sys_addr from = sys_addrLoopback(40003);
    u8 buf[256];
    char name[16];
    const auto t = clock_type::now();
    u32 count = 0;
    while (secondsSince(t) < seconds)
        for (u32 end = count + 1000; count < end; ++count) {
            // Carries on the sequence of tickPhase past its first 10,000 values, so the users
            // already online are not picked again until 990,000 logins have been made. The first
            // account here is 610000.
            const u32 i = u32((u64(count + ONLINE) * 2654435761u) % MILLION);
            bench::nameOf(name, "a", i);
            handle(buf, bench::buildLogin(buf, count, name, PASSWORD), from);
        }
    out.loginsPerSecond = double(count) / secondsSince(t);
}

figures run(const std::string& dir, bool journal, bool quick)
{
    const std::string db = dir + "/server.db";
    const std::string path = dir + "/server.journal";
    // Every run starts from the database without an earlier run's journal. A missing file is not
    // an error, as on the first run.
    std::filesystem::remove(path);
    freshWorld();
    user_loadFrom(db.c_str());
    // Opened only once the accounts are loaded and before any phase, so the journal covers all
    // three phases and the load itself is the same in both modes.
    if (journal && !journal_open(path.c_str(), db.c_str())) {
        std::fprintf(stderr, "the journal could not be opened\n");
        std::exit(1);
    }
    figures f;
    // The moves come first, while the registry holds just the million accounts and nobody but the
    // 10,000 is logged in; the later phases add accounts and sessions.
    tickPhase(quick ? 3 : 10, f);
    registrationPhase(quick ? 1.0 : 2.0, f);
    loginPhase(quick ? 1.0 : 2.0, f);
    if (journal) {
        // Flushed before the size is read, so that records still waiting in memory are counted
        // too.
        journal_flush();
        f.journalBytes = journal_fileSize();
        journal_close();
    }
    return f;
}

// Percent relative to the run without the journal: 200 against 210 gives +5. A zero base gives 0
// instead of a division by zero.
double change(double off, double on) { return off == 0 ? 0 : 100.0 * (on - off) / off; }

// The best of several runs of one mode: the least time, the highest rate.
figures best(const std::vector<figures>& runs)
{
    // Needs at least one run. Each field is picked on its own, so the result can combine values
    // from different runs.
    figures b = runs[0];
    for (const figures& f : runs) {
        b.passMeanUs = std::min(b.passMeanUs, f.passMeanUs);
        b.passP99Us = std::min(b.passP99Us, f.passP99Us);
        b.passCpuUs = std::min(b.passCpuUs, f.passCpuUs);
        b.moveUs = std::min(b.moveUs, f.moveUs);
        b.cpuPerSecond = std::min(b.cpuPerSecond, f.cpuPerSecond);
        b.registrationsPerSecond = std::max(b.registrationsPerSecond, f.registrationsPerSecond);
        b.loginsPerSecond = std::max(b.loginsPerSecond, f.loginsPerSecond);
        // From here down the largest value is kept, although these are costs: the journal's volume
        // and holds are reported at their heaviest.
        b.journalBytesPerSecond = std::max(b.journalBytesPerSecond, f.journalBytesPerSecond);
        b.journalBytes = std::max(b.journalBytes, f.journalBytes);
        b.holdShareTick = std::max(b.holdShareTick, f.holdShareTick);
        b.holdShareRegister = std::max(b.holdShareRegister, f.holdShareRegister);
        b.longestHoldMs = std::max(b.longestHoldMs, f.longestHoldMs);
    }
    return b;
}


// ---- the replay of a large journal ----

constexpr u32 REPLAY_ACCOUNTS = 100000;

// server.db of 100,000 accounts and a journal of `gib` GiB beside it: entries
// of all 100,000 records again and again, each time with a new exp.
void makeLargeJournal(const std::string& dir, double gib)
{
    store_resetForTest();
    for (u32 i = 0; i < REPLAY_ACCOUNTS; ++i) {
        u32 uid;
        user* u = user_add(&uid);
        std::snprintf(reinterpret_cast<char*>(u->name), 16, "r%07u", i);
        user_indexName(u);
    }
    const std::string db = dir + "/server.db";
    if (!user_saveTo(db.c_str())) {
        std::fprintf(stderr, "could not write %s\n", db.c_str());
        std::exit(1);
    }
    u64 size;
    u32 crc;
    // The header carries the size and checksum of the saved database, so the database has to be
    // written first and left unchanged for the two to match.
    journal_fileChecksum(db.c_str(), &size, &crc);
    std::FILE* f = std::fopen((dir + "/server.journal").c_str(), "wb");
    u8 head[JOURNAL_HEADER_SIZE];
    journal_writeHeader(head, 1, size, crc);
    std::fwrite(head, 1, sizeof head, f);
    // One entry holds an image of every account between its head and tail. The buffer is allocated
    // once and refilled each round.
    std::vector<u8> entry(JOURNAL_ENTRY_HEAD + std::size_t(REPLAY_ACCOUNTS) * JOURNAL_IMAGE_SIZE + JOURNAL_ENTRY_TAIL);
    const u64 want = u64(gib * double(u64(1) << 30));
    u64 written = sizeof head;
    // Only whole entries are written, so the file can pass the wanted size by less than one entry.
    // A size of 0 leaves a journal with just its header.
    for (i32 round = 0; written < want; ++round) {
        u8* p = &entry[JOURNAL_ENTRY_HEAD];
        for (u32 i = 0; i < REPLAY_ACCOUNTS; ++i, p += JOURNAL_IMAGE_SIZE) {
            // Relies on the freshly reset store having numbered the accounts from 0 in the order
            // they were added.
            user* u = user_find(i);
            // Makes each round's records differ, so a full replay ends with the last round's
            // number in exp.
            u->exp = round;
            // An image is the account's number in four bytes, followed by its encoded record.
            le32_write(p, i);
            user_encodeRecord(u, p + 4);
        }
        journal_sealEntry(entry.data(), entry.size(), 1, JOURNAL_KIND_RECORDS, REPLAY_ACCOUNTS);
        if (std::fwrite(entry.data(), 1, entry.size(), f) != entry.size()) {
            std::fprintf(stderr, "could not write the journal\n");
            std::exit(1);
        }
        written += entry.size();
    }
    std::fclose(f);
    journal_close();  // the writer's thread ends: the children are forked without it
    // A forked child starts with a copy of this process's memory, so the store is emptied here to
    // give each start-up nothing but what it loads itself.
    store_resetForTest();
}

struct measured {
    double seconds = 0;
    double peakMiB = 0;
};

// Runs `work` in a child process; its time and peak resident memory.
template <typename F>
measured inChild(F work)
{
    // The time runs from before the fork until the child has been reaped, so it includes starting
    // the process.
    const auto t = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        // Leaves without the exit handlers and without flushing stdio buffers copied from the
        // parent, which would print their contents twice.
        _exit(0);
    }
    int status = 0;
    rusage r{};
    // wait4 reports the usage of this one child. getrusage for children would give the largest
    // peak of all those reaped so far.
    wait4(pid, &status, 0, &r);
    // Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB.
    return {secondsSince(t), double(r.ru_maxrss) / 1024.0};
}

measured tool(const std::string& exe, const char* command, const std::string& db)
{
    return inChild([&] {
        // The output goes to a file beside the database, such as server.db.check.txt. It is
        // truncated on each run, so the second run of a command replaces the output of the first.
        const int out = open((db + "." + command + ".txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        execl(exe.c_str(), "tarnwick-db", command, db.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails, since on success the tool has replaced this process.
        _exit(127);
    });
}

int replayBench(double gib)
{
    // mkdtemp fills in the X's in place, so the string must be writable and names the real
    // directory only after the call.
    std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-bench-replay-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::fprintf(stderr, "writing a %.1f GiB journal for 100,000 accounts in %s ...\n", gib, dir.c_str());
    makeLargeJournal(dir, gib);
    const std::string db = dir + "/server.db", journal = dir + "/server.journal", aside = dir + "/aside.journal";
    const double journalGiB = double(std::filesystem::file_size(journal)) / double(u64(1) << 30);
    std::string exe(4096, '\0');
    // readlink returns the length without adding a terminator, and -1 on failure, which becomes an
    // empty path here.
    exe.resize(std::size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", exe.data(), exe.size()))));
    // The tool is looked for one directory above the one holding this program: /b/bench/x leads to
    // /b/tarnwick-db.
    const std::string dbTool = (std::filesystem::path(exe).parent_path().parent_path() / "tarnwick-db").string();

    // Runs in a child both times, so what it loads is gone before the next measurement. The
    // journal is opened only if it exists, which keeps the run without it from creating one.
    auto startUp = [&] {
        user_loadFrom(db.c_str());
        if (std::filesystem::exists(journal))
            journal_open(journal.c_str(), db.c_str());
        journal_close();
    };
    // Renaming within the directory hides the journal from the runs that measure the database
    // alone, without copying gigabytes.
    std::filesystem::rename(journal, aside);
    const measured loadAlone = inChild(startUp);
    std::vector<std::pair<const char*, measured>> toolsAlone;
    for (const char* c : {"check", "list", "export"})
        toolsAlone.emplace_back(c, tool(dbTool, c, db));
    std::filesystem::rename(aside, journal);
    std::vector<std::pair<const char*, measured>> toolsWith;
    for (const char* c : {"check", "list", "export"})
        toolsWith.emplace_back(c, tool(dbTool, c, db));
    // Last: the start-up compacts the journal once it is replayed.
    const measured replay = inChild(startUp);
    // What check said, and how many lines list and export wrote.
    for (const char* c : {"check", "list", "export"}) {
        // These files come from the runs with the journal in place. One that cannot be opened is
        // reported as 0 lines with an empty first line.
        std::FILE* f = std::fopen((db + "." + c + ".txt").c_str(), "r");
        char text[512] = "";
        long lines = 0;
        for (int ch; f && (ch = std::fgetc(f)) != EOF;)
            if (ch == '\n')
                ++lines;
        // Counting read the file to its end, so it goes back to the start for the first line.
        if (f)
            std::rewind(f);
        if (f && !std::fgets(text, sizeof text, f))
            text[0] = 0;
        if (f)
            std::fclose(f);
        std::fprintf(stderr, "tarnwick-db %s: %ld lines; first: %s", c, lines, text);
    }
    std::filesystem::remove_all(dir);

    std::printf("journal of %.2f GiB, 100,000 accounts: peak resident memory and time, without / with it\n",
                journalGiB);
    std::printf("%-28s %10s %10s %10s %10s\n", "", "MiB alone", "MiB with", "+MiB", "s with");
    // Takes the measurement without the journal first and the one with it second; the time printed
    // is the second's.
    auto line = [](const char* what, const measured& a, const measured& b) {
        std::printf("%-28s %10.1f %10.1f %+10.1f %10.2f\n", what, a.peakMiB, b.peakMiB, b.peakMiB - a.peakMiB,
                    b.seconds);
    };
    line("server start-up (replay)", loadAlone, replay);
    for (std::size_t i = 0; i < toolsWith.size(); ++i)
        line((std::string("tarnwick-db ") + toolsWith[i].first).c_str(), toolsAlone[i].second, toolsWith[i].second);
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    // atof turns text that is not a number into 0, which gives a journal without entries.
    if (argc > 1 && std::strcmp(argv[1], "--replay") == 0)
        return replayBench(argc > 2 ? std::atof(argv[2]) : 3.0);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2 : 3;
    std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-bench-journal-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::fprintf(stderr, "building a million accounts in %s ...\n", dir.c_str());
    makeDatabase(dir + "/server.db");
    // Off and on take turns, each first in every other round, so that
    // neither a noisy moment on a shared machine nor the order lands on one
    // side only.
    std::vector<figures> offRuns, onRuns;
    for (int r = 0; r < 2 * rounds; ++r) {
        // Runs go off, on, on, off, off, on. For r = 2 both sides are true, so the journal is on;
        // for r = 3 they differ, so it is off. Any even number of runs has as many of each.
        const bool journal = (r % 2 == 0) == (r / 2 % 2 == 1);
        std::fprintf(stderr, "run %d of %d: journal %s ...\n", r + 1, 2 * rounds, journal ? "on" : "off");
        const figures f = run(dir, journal, quick);
        (journal ? onRuns : offRuns).push_back(f);
        // Progress goes to standard error, leaving only the final table on standard output.
        std::fprintf(stderr, "  pass %.2f ms (CPU %.2f), move %.2f us, %.0f registrations/s, %.0f logins/s\n",
                     f.passMeanUs / 1000, f.passCpuUs / 1000, f.moveUs, f.registrationsPerSecond, f.loginsPerSecond);
    }
    std::filesystem::remove_all(dir);
    const figures off = best(offRuns), on = best(onRuns);

    std::printf("%-42s %12s %12s %9s\n", "1,000,000 accounts, best of each", "off", "on", "on/off");
    auto row = [&](const char* what, double a, double b) {
        std::printf("%-42s %12.3f %12.3f %+8.1f%%\n", what, a, b, change(a, b));
    };
    row("tick pass, 10,000 online, mean (ms)", off.passMeanUs / 1000, on.passMeanUs / 1000);
    row("tick pass, 10,000 online, p99 (ms)", off.passP99Us / 1000, on.passP99Us / 1000);
    row("tick pass, 10,000 online, CPU (ms)", off.passCpuUs / 1000, on.passCpuUs / 1000);
    row("move through the dispatch (us)", off.moveUs, on.moveUs);
    row("process CPU while moving (s per s)", off.cpuPerSecond, on.cpuPerSecond);
    row("registrations/s (thousands)", off.registrationsPerSecond / 1000, on.registrationsPerSecond / 1000);
    row("logins/s (thousands)", off.loginsPerSecond / 1000, on.loginsPerSecond / 1000);
    std::printf("journal while 10,000 move once a second: %.0f bytes/s, the loop copying for its flushes %.2f%% of the time\n",
                on.journalBytesPerSecond, 100 * on.holdShareTick);
    std::printf("the loop copying for its flushes during registrations: %.2f%% of the time, longest hold %.2f ms\n",
                100 * on.holdShareRegister, on.longestHoldMs);
    // The limit is half the size of all the records, but at least 8 MiB. With a million accounts
    // the floor would matter only for records under 17 bytes. It is worked out here, so a change
    // to the folding rule has to be made here as well.
    const double limit = std::max(8.0 * 1024 * 1024, double(MILLION) * USER_RECORD_SIZE / 2);
    // The rate is taken as at least 1 byte/s, so a run that wrote nothing does not divide by zero.
    std::printf("journal size at which a save folds it in: %.1f MiB (%.0f s of such moves)\n", limit / 1048576.0,
                limit / std::max(1.0, on.journalBytesPerSecond));
    std::printf("journal at the end of a run (moves, then registrations and logins): %.1f MiB\n",
                double(on.journalBytes) / 1048576.0);
    return 0;
}
