/*
 * Turns per-call totals into a fixed-width text table. formatTraceSummary drops the calls never
 * made, sorts the rest and adds them up before printing, since a row's share needs the full sum;
 * appendLine lays out both the rows and the closing total.
 */
#include "host/trace_summary.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr char header[] = "% time     seconds  usecs/call   max usecs      calls    errors call\n";
constexpr char rule[] = "------ ----------- ----------- ----------- ---------- --------- ----------------\n";

void appendLine(std::string& out, double share, const CallTotals& totals, const std::string& errors,
                const std::string& name) {
    // Microseconds per call: 3,000,000 ns over 4 calls gives 750.00. The zero check serves the
    // total line of an empty table.
    const double average = totals.calls == 0 ? 0.0 : static_cast<double>(totals.totalNanoseconds) / 1e3 /
                                                         static_cast<double>(totals.calls);
    // The field widths match the columns of header and rule. The name is appended outside this
    // buffer, so a long one is not cut.
    char line[160];
    std::snprintf(line, sizeof line, "%6.2f %11.6f %11.2f %11.2f %10llu %9s ", share,
                  static_cast<double>(totals.totalNanoseconds) / 1e9, average,
                  static_cast<double>(totals.maximumNanoseconds) / 1e3,
                  static_cast<unsigned long long>(totals.calls), errors.c_str());
    out += line;
    out += name;
    out += '\n';
}

}  // namespace

std::string formatTraceSummary(std::vector<SummaryRow> rows) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const SummaryRow& row) { return row.totals.calls == 0; }),
               rows.end());
    // Longest total time first; ties go to more calls, then to name order.
    std::sort(rows.begin(), rows.end(), [](const SummaryRow& left, const SummaryRow& right) {
        if (left.totals.totalNanoseconds != right.totals.totalNanoseconds) {
            return left.totals.totalNanoseconds > right.totals.totalNanoseconds;
        }
        if (left.totals.calls != right.totals.calls) {
            return left.totals.calls > right.totals.calls;
        }
        return left.name < right.name;
    });
    CallTotals sum;
    uint64_t errors = 0;
    for (const SummaryRow& row : rows) {
        sum.calls += row.totals.calls;
        sum.totalNanoseconds += row.totals.totalNanoseconds;
        // The total line shows the largest of the rows' maxima, not their sum.
        sum.maximumNanoseconds = std::max(sum.maximumNanoseconds, row.totals.maximumNanoseconds);
        errors += row.errorsCounted ? row.totals.errors : 0;
    }
    std::string out = header;
    out += rule;
    for (const SummaryRow& row : rows) {
        // A row with 3 ms of a 12 ms sum gets 25.00; a zero sum gives 0.00 instead of dividing by
        // zero.
        const double share = sum.totalNanoseconds == 0 ? 0.0
                                                       : 100.0 * static_cast<double>(row.totals.totalNanoseconds) /
                                                             static_cast<double>(sum.totalNanoseconds);
        appendLine(out, share, row.totals, row.errorsCounted ? std::to_string(row.totals.errors) : "-", row.name);
    }
    out += rule;
    appendLine(out, sum.totalNanoseconds == 0 ? 0.0 : 100.0, sum, std::to_string(errors), "total");
    return out;
}
