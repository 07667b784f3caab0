// The summary of a traced run, in the manner of `strace -c`: per hooked call the time spent
// inside the call itself (not the plug-in's logging), its share of the whole, the calls and
// the errors, busiest first, then the totals.
#pragma once

#include <string>
#include <vector>

#include "host/call_timing.h"

struct SummaryRow {
    std::string name;
    bool errorsCounted = false;  // the result is an int: an error word counts as an error
    CallTotals totals;
};

// The table, one line per row that was called at least once, sorted by total time (then by
// calls, then by name), and a totals line. A call whose result is no int shows "-" for errors.
std::string formatTraceSummary(std::vector<SummaryRow> rows);
