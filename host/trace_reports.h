// The runner's own reports of a traced run, beside the plug-in's log: the summary of the time
// inside the hooked calls (--trace-summary) and the timeline (--trace-timeline).
#pragma once

#include <string>

#include "host/runner_options.h"

// Opens the files the options ask for and asks the trace installer to time the hooked calls.
// Call it before the sandbox, which lets the process open no new file outside the card. False
// with a message when a file cannot be written. Nothing to do without either report.
bool openTraceReports(const RunnerOptions& options, std::string& error);

// When the program ends, after the trace has stopped: closes the timeline's array and writes
// the summary. Problems are reported on standard error. Runs once; later calls do nothing.
void finishTraceReports();
