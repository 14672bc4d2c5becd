// The Prometheus text exposition of the counters, written by hand: one
// HELP and TYPE line per family, then one sample a line, base units
// (seconds, bytes), `_total` on counters.
#include "platform/format.h"
#include "server/metrics_text.h"

#include <cstdarg>
#include <cstdio>

#include "net/packet.h"
#include "platform/process.h"
#include "store/pg.h"
#include "store/store.h"

namespace {

// Builds the whole exposition as one string that helpers append to in output order. metrics_format
// drives it: it mixes the gauges its caller passes in with the shared counters, read through
// metrics_read, and with figures fetched from the journal, the store and the process. A family
// with a single unlabelled sample goes through one, while labelled families write their header
// with family and then their samples with add. The values are read one after another, not as a
// single snapshot, so related figures may differ slightly under load. The start time below is
// taken once, during static initialisation, and printed near the end.
const u64 startUnixMs = metrics_unixMillis();

// The code does double duty: it is the index into metrics.replies and the text of the code label,
// so a row's code must lie within that array.
struct replyName {
    u32 code;
    const char* name;
};
constexpr replyName registrationReplies[] = {{TYPE_REGISTERED, "registered"},
                                             {TYPE_PASSWORDSHORT, "password_short"},
                                             {TYPE_NAMETAKEN, "name_taken"},
                                             {TYPE_NAMESHORT, "name_short"}};
constexpr replyName loginReplies[] = {{TYPE_LOGINOK, "ok"},
                                      {TYPE_BANNED, "banned"},
                                      {TYPE_WRONGPASSWORD, "wrong_password"},
                                      {TYPE_NOSUCHUSER, "no_such_user"},
                                      {TYPE_WRONGVERSION, "wrong_version"}};
// Indexed by drop reason, so the position in the list is the mapping and must follow the numbering
// of the reasons. A list shorter than DROP_REASONS still compiles and leaves null pointers at its
// end, which metrics_format would hand to %s.
constexpr const char* dropNames[DROP_REASONS] = {"too_short", "too_long", "bad_length", "session", "unknown_type",
                                                        "source_port"};

void add(std::string& out, const char* fmt, ...) SYS_PRINTF_LIKE(2, 3);
void add(std::string& out, const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the full text needs, which may exceed the buffer. A text of 300
    // characters returns 300, but line then holds 255 and the terminator, so the append is limited
    // to 255. A cut text also loses its final newline, so what one call formats has to stay under
    // 256 characters.
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        out.append(line, std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1);
}

void family(std::string& out, const char* name, const char* type, const char* help)
{
    // Both header lines go out in one add call and share its 255 characters, with the name counted
    // twice. The help text is inserted without escaping, so it must not contain a backslash or a
    // line break.
    add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void one(std::string& out, const char* name, const char* type, const char* help, double value)
{
    family(out, name, type, help);
    // Fifteen significant digits keep whole numbers below 10^15 exact and free of an exponent:
    // 1234567 prints as 1234567, where a plain %g would give 1.23457e+06.
    add(out, "%s %.15g\n", name, value);
}

void replies(std::string& out, const char* name, const char* help, const replyName* table, std::size_t count)
{
    family(out, name, "counter", help);
    // A row is printed even while its counter is 0, so the series exists from the first scrape. A
    // reply code without a row in the table is counted in metrics.replies but does not appear
    // here.
    for (std::size_t i = 0; i < count; ++i)
        add(out, "%s{code=\"%u\",reply=\"%s\"} %llu\n", name, table[i].code, table[i].name,
            static_cast<unsigned long long>(metrics_read(metrics.replies[table[i].code])));
}

void passHistogram(std::string& out)
{
    const char* name = "tarnwick_tick_pass_duration_seconds";
    family(out, name, "histogram", "Time one pass of the world tick took.");
    u64 cumulative = 0;
    for (int i = 0; i < METRICS_PASS_BUCKET_COUNT; ++i) {
        // Prometheus buckets are cumulative while passBuckets holds separate counts: counts of 3,
        // 2 and 0 are printed as 3, 5 and 5.
        cumulative += metrics_read(metrics.passBuckets[i]);
        // The bounds are kept in microseconds and the label is in seconds, so a bound of 2500
        // would read le="0.0025".
        add(out, "%s_bucket{le=\"%g\"} %llu\n", name, METRICS_PASS_BUCKETS[i] / 1e6,
            static_cast<unsigned long long>(cumulative));
    }
    // Passes are counted before their bucket, so the total is never below
    // the last bucket however the two are read.
    u64 count = metrics_read(metrics.passes);
    // The buckets are read first, so passes that end meanwhile can make count larger than
    // cumulative; that surplus shows only in the +Inf line. Raising count in the opposite case
    // keeps the series from falling at +Inf, which a histogram must not do.
    if (count < cumulative)
        count = cumulative;
    add(out, "%s_bucket{le=\"+Inf\"} %llu\n", name, static_cast<unsigned long long>(count));
    add(out, "%s_sum %.15g\n", name, double(metrics_read(metrics.passMicros)) / 1e6);
    // The same variable feeds +Inf and _count because the format requires the two to be equal;
    // reading metrics.passes again here could break that.
    add(out, "%s_count %llu\n", name, static_cast<unsigned long long>(count));
}

// The account store: which backend, and for PostgreSQL whether it answers,
// how old the oldest change it has not taken is, and the leases held.
void storeFigures(std::string& out)
{
    // One call supplies all the figures below, so the backend line and the lines after it describe
    // the same reading.
    const pg_figures f = pg_figuresNow();
    family(out, "tarnwick_store_backend", "gauge", "The account store in use (1 on its line).");
    add(out, "tarnwick_store_backend{backend=\"%s\"} 1\n", f.enabled ? "postgresql" : "server.db");
    // With server.db the database families are left out rather than printed as 0, since a
    // reachable value of 0 would look like a database that is down.
    if (!f.enabled)
        return;
    one(out, "tarnwick_store_database_reachable", "gauge", "1 while the database answers, else 0.",
        f.reachable ? 1.0 : 0.0);
    one(out, "tarnwick_store_oldest_unwritten_seconds", "gauge",
        "Age of the oldest change not yet in the database; 0 when none waits.", double(f.oldestPendingMs) / 1e3);
    one(out, "tarnwick_store_unwritten_changes", "gauge", "Accounts whose change is not yet in the database.",
        double(f.pendingChanges));
    one(out, "tarnwick_store_leases", "gauge", "Accounts this server holds the lease of (online here).",
        double(f.leases));
    one(out, "tarnwick_store_changes_written_total", "counter", "Account changes the database took.",
        double(f.written));
    one(out, "tarnwick_store_changes_fenced_total", "counter",
        "Account changes the database refused because another server holds the account.", double(f.fenced));
}

}  // namespace

// Takes the live values as an argument and does not touch the structures they come from; the
// caller has to gather them beforehand. The remaining figures are fetched while the text is being
// built.
std::string metrics_format(const metrics_gauges& g)
{
    std::string out;
    // Room set aside to avoid repeated growth while appending; it is not a limit, and a longer
    // text still fits.
    out.reserve(8192);
    one(out, "tarnwick_users_online", "gauge", "Users logged in.", double(g.usersOnline));
    one(out, "tarnwick_accounts", "gauge", "Accounts in the registry.", double(g.accounts));
    one(out, "tarnwick_frequencies", "gauge", "Frequencies of all maps.", double(g.frequencies));
    one(out, "tarnwick_sessions_held", "gauge",
        "Unconfirmed sessions whose tick packets are held, at the last pass.",
        double(metrics_read(metrics.heldSessions)));

    one(out, "tarnwick_datagrams_received_total", "counter", "Datagrams taken from the UDP socket.",
        double(metrics_read(metrics.datagramsReceived)));
    family(out, "tarnwick_datagrams_dropped_total", "counter",
           "Received datagrams dropped before a handler acted, by reason.");
    for (int r = 0; r < DROP_REASONS; ++r)
        add(out, "tarnwick_datagrams_dropped_total{reason=\"%s\"} %llu\n", dropNames[r],
            static_cast<unsigned long long>(metrics_read(metrics.dropped[r])));
    one(out, "tarnwick_datagrams_sent_total", "counter", "Datagrams handed to the UDP socket.",
        double(metrics_read(metrics.datagramsSent)));
    one(out, "tarnwick_send_failures_total", "counter", "Sends that failed or sent fewer bytes than asked.",
        double(metrics_read(metrics.sendFailures)));

    one(out, "tarnwick_tick_passes_total", "counter", "Passes of the world tick.",
        double(metrics_read(metrics.passes)));
    passHistogram(out);

    replies(out, "tarnwick_registrations_total", "Registrations answered, by reply code.", registrationReplies,
            std::size(registrationReplies));
    replies(out, "tarnwick_logins_total", "Logins answered, by reply code.", loginReplies, std::size(loginReplies));
    one(out, "tarnwick_login_lockouts_total", "counter",
        "Lockouts of an account from an address after repeated wrong passwords.",
        double(metrics_read(metrics.lockouts)));
    one(out, "tarnwick_registrations_dropped_total", "counter",
        "Registrations dropped unanswered: beyond the limit of new accounts of an address or its /24.",
        double(metrics_read(metrics.registrationsDropped)));
    family(out, "tarnwick_http_refused_total", "counter",
           "HTTP connections ended before an answer, by reason.");
    // Matched by position to the indexes of metrics.httpRefused, under the same rule as dropNames:
    // a new reason needs its name at the same place.
    static const char* const refusals[HTTP_REFUSALS] = {"headers_too_large", "too_slow", "address_full"};
    for (int i = 0; i < HTTP_REFUSALS; ++i)
        add(out, "tarnwick_http_refused_total{reason=\"%s\"} %llu\n", refusals[i],
            static_cast<unsigned long long>(metrics_read(metrics.httpRefused[i])));

    family(out, "tarnwick_saves_total", "counter", "Saves of server.db, by result.");
    add(out, "tarnwick_saves_total{result=\"ok\"} %llu\n",
        static_cast<unsigned long long>(metrics_read(metrics.savesOk)));
    add(out, "tarnwick_saves_total{result=\"failed\"} %llu\n",
        static_cast<unsigned long long>(metrics_read(metrics.savesFailed)));
    // Microseconds become seconds, so 250000 prints as 0.25; the timestamp after it is kept in
    // milliseconds and is divided by 1e3 instead.
    one(out, "tarnwick_last_save_duration_seconds", "gauge", "Time the last save of server.db took.",
        double(metrics_read(metrics.lastSaveMicros)) / 1e6);
    one(out, "tarnwick_last_save_timestamp_seconds", "gauge",
        "Unix time the last save of server.db ended; 0 before the first.",
        double(metrics_read(metrics.lastSaveUnixMs)) / 1e3);
    one(out, "tarnwick_unsaved_changes", "gauge", "1 while changes wait to be saved, else 0.",
        g.unsavedChanges ? 1.0 : 0.0);
    one(out, "tarnwick_journal_bytes", "gauge", "Size of the journal beside server.db now.",
        double(journal_fileSize()));
    one(out, "tarnwick_journal_written_bytes_total", "counter", "Bytes written to the journal.",
        double(journal_bytesWritten()));
    one(out, "tarnwick_uptime_seconds", "gauge", "Time since the server started.", g.uptimeSeconds);
    storeFigures(out);

    // Zeroed first, so a figure that sys_processRead leaves unset prints as 0 rather than as an
    // indeterminate value.
    sys_processFigures p{};
    sys_processRead(p);
    one(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        double(p.residentBytes));
    one(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        p.cpuSeconds);
    // Milliseconds to seconds with the fraction kept: 1700000000123 prints as 1700000000.123,
    // which is 13 digits and so within the 15 that one prints.
    one(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
        double(startUnixMs) / 1e3);
    return out;
}
