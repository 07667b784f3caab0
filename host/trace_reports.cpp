/*
 * Opens the outputs of the summary and the timeline before the run and completes them after it.
 * openTraceReports keeps the summary's stream in static state until finishTraceReports stops the
 * timing, closes the timeline and turns the collected totals into a table. Both hold reportLock
 * throughout, so writeSummary relies on its caller for the lock.
 */
#include "host/trace_reports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/call_timing.h"
#include "host/trace_summary.h"
#include "host/trace_timeline.h"

namespace {

std::mutex reportLock;
bool summaryWanted = false;
FILE* summaryFile = nullptr;  // standard error, or the --trace-summary=FILE file
std::string summaryPath;

void writeSummary() {
    const std::vector<TimedCallName> calls = timedCalls();
    const std::vector<CallTotals> totals = collectCallTotals();
    std::vector<SummaryRow> rows;
    // Names and totals are paired by index, and the shorter list bounds the loop. Errors count
    // only for signedWord results.
    for (size_t index = 0; index < calls.size() && index < totals.size(); ++index) {
        rows.push_back({calls[index].name, calls[index].resultKind == CallResultKind::signedWord, totals[index]});
    }
    const std::string table = formatTraceSummary(rows);
    const bool written = std::fwrite(table.data(), 1, table.size(), summaryFile) == table.size();
    // Buffered text may fail only when flushed, so this result is checked as well as the write's.
    // Standard error stays open, as the message below needs it.
    const bool closed = summaryFile == stderr ? std::fflush(stderr) == 0 : std::fclose(summaryFile) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "psphost: the trace summary could not be written to '%s'\n", summaryPath.c_str());
    }
    // With no stream left, a second finishTraceReports skips the summary.
    summaryFile = nullptr;
}

}  // namespace

bool openTraceReports(const RunnerOptions& options, std::string& error) {
    std::lock_guard<std::mutex> lock(reportLock);
    if (options.traceSummary) {
        summaryPath = options.traceSummaryPath.empty() ? "standard error" : options.traceSummaryPath;
        summaryFile = options.traceSummaryPath.empty() ? stderr : std::fopen(options.traceSummaryPath.c_str(), "w");
        if (summaryFile == nullptr) {
            error = "cannot write the trace summary '" + options.traceSummaryPath + "': " + std::strerror(errno);
            return false;
        }
        summaryWanted = true;
    }
    if (!options.traceTimelinePath.empty() &&
        !openTimeline(options.traceTimelinePath, "psphost " + options.modulePath, error)) {
        return false;
    }
    requestCallTiming(options.traceSummary || !options.traceTimelinePath.empty());
    return true;
}

void finishTraceReports() {
    std::lock_guard<std::mutex> lock(reportLock);
    stopCallTiming();
    std::string error;
    if (!closeTimeline(error)) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
    }
    if (summaryWanted && summaryFile != nullptr) {
        writeSummary();
    }
}
