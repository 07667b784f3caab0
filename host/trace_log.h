// The trace log as the runner sees it: "ms0:/log.txt", which the plug-in appends to.
//
// Before the program starts the runner appends a run line of its own, which also proves that
// the log can be written: a read-only or full card, or a folder in the log's place, stops the
// run there instead of losing the whole log. While the program runs, the plug-in's opens and
// writes of the log pass through watchers that note the first failure, so that a log that lost
// text is reported when the program ends.
#pragma once

#include <string>

#include "host/module_loader.h"

// The log's card path.
extern const char traceLogFile[];

// The run line, with its newline: "psphost - run 2025-06-01T12:03:07Z - module 'M' - trace
// configuration 'C'", the date in UTC.
std::string traceRunLine(const std::string& modulePath, const std::string& configPath);

// Appends the run line to the log, creating the log if missing. False with a message naming
// the log's host path and the reason when it cannot be written.
bool startTraceLog(const std::string& modulePath, const std::string& configPath, std::string& error);

// Sends the plug-in's sceIoOpen and sceIoWrite through the watchers, and forgets failures
// noted before. Called before the plug-in runs.
void watchTraceLogCalls(LoadedModule& plugin);

// Notes a failed open or write of the log: a negative result of the host layer, or, for a
// write that moved fewer bytes than asked, 0.
void noteTraceLogFailure(int result);

// Once the trace has stopped: true with a message naming the log's host path and the first
// failure when an open or write of the log failed. The plug-in keeps the text of a failed
// write in its buffer for a later write, so the log may yet be whole; a write cut short
// (a full card) loses its rest, and a failure of the last write loses what the buffer held.
bool traceLogIncomplete(std::string& message);
