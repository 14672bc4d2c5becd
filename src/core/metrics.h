// Counters of the server's events, each incremented where its event happens
// and read in one place: the metrics exposition of the HTTP endpoint
// (server/metrics_text.h).
//
// Every counter has one writer at a time (the network thread, which owns the
// world), so an increment is a relaxed load and store: no locked
// instruction on the datagram path. Readers on other threads see a value
// that is at most a moment old. Saves are counted from whichever thread
// wrote the file, so their counters take a real atomic add.
#pragma once
#include <atomic>

#include "platform/types.h"

using metrics_counter = std::atomic<u64>;

// Why a received datagram was dropped before any handler acted on it.
enum metrics_dropReason : int {
    DROP_TOO_SHORT,     // shorter than the header (empty included)
    DROP_TOO_LONG,      // longer than the largest datagram
    DROP_BAD_LENGTH,    // the announced fields do not add up to its length
    DROP_SESSION,       // failed the session check
    DROP_UNKNOWN_TYPE,  // a type without a handler
    DROP_SOURCE_PORT,   // sent from port 0: nothing can be sent back
    DROP_REASONS
};

// Why the HTTP endpoint ended a connection before answering it.
enum metrics_httpRefusal : int {
    HTTP_HEADERS_TOO_LARGE,  // more than the bytes or lines a request's headers may have
    HTTP_TOO_SLOW,           // its headers or body did not come in time
    HTTP_ADDRESS_FULL,       // its address had as many connections open as it may
    HTTP_REFUSALS
};

// Upper bounds of the pass duration histogram, in microseconds.
constexpr u32 METRICS_PASS_BUCKETS[] = {100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};
constexpr int METRICS_PASS_BUCKET_COUNT = int(sizeof METRICS_PASS_BUCKETS / sizeof METRICS_PASS_BUCKETS[0]);

struct metrics_record {
    metrics_counter datagramsReceived;
    metrics_counter dropped[DROP_REASONS];
    metrics_counter datagramsSent;
    metrics_counter sendFailures;  // nothing sent, or fewer bytes than asked

    metrics_counter passes;
    metrics_counter passBuckets[METRICS_PASS_BUCKET_COUNT];  // not cumulative
    metrics_counter passMicros;                             // sum of all passes
    metrics_counter heldSessions;                           // at the last pass

    metrics_counter replies[256];  // registration and login replies by code
    metrics_counter lockouts;      // login lockouts started
    metrics_counter registrationsDropped;  // beyond the registration limit

    metrics_counter httpRefused[HTTP_REFUSALS];  // by the endpoint's threads, with an atomic add

    metrics_counter savesOk;
    metrics_counter savesFailed;
    metrics_counter lastSaveMicros;   // duration of the last save
    metrics_counter lastSaveUnixMs;   // wall-clock time it ended, 0 before any
};

extern metrics_record metrics;

// One more on a counter of a single writer.
inline void metrics_bump(metrics_counter& c, u64 n = 1)
{
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline u64 metrics_read(const metrics_counter& c) { return c.load(std::memory_order_relaxed); }

inline void metrics_drop(metrics_dropReason reason) { metrics_bump(metrics.dropped[reason]); }

// A registration or login answered with reply `code`.
inline void metrics_reply(u32 code) { metrics_bump(metrics.replies[code & 0xFF]); }

// One pass of the world tick took `micros`.
void metrics_passDone(u64 micros);
// A save of server.db ended after `micros`; `ok` when the new contents are
// in place. Safe from any thread.
void metrics_saveDone(bool ok, u64 micros);

// Milliseconds since 1970 (UTC).
u64 metrics_unixMillis();
