// The metrics exposition of the HTTP endpoint: the counters of
// core/metrics.h with the gauges read from the live structures.
#pragma once
#include <string>

#include "core/metrics.h"

// Values read from the live structures, in a job on the world's owner,
// when the exposition is made.
struct metrics_gauges {
    u64 usersOnline;
    u64 accounts;
    u64 frequencies;
    bool unsavedChanges;
    double uptimeSeconds;
};

// The Prometheus text exposition (format 0.0.4) of the counters, the gauges
// and the process's own figures.
std::string metrics_format(const metrics_gauges& g);
