// The traced run as a Chrome trace-event file (a JSON array of events, which Perfetto UI,
// chrome://tracing and speedscope open): a thread_name event per thread, and a complete event
// ("ph":"X") per hooked call with its decoded arguments and result.
//
// Every event is one whole line, written under a lock as soon as its call has finished, so
// the file stays a run of complete events whenever the run ends, and the run is never kept in
// memory. The first line opens the array; closing the timeline writes the "]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/call_timing.h"

// Creates (or empties) the file and writes the array's opening with the process's name.
// False with a message when the file cannot be written. Call it before the sandbox.
bool openTimeline(const std::string& path, const std::string& processName, std::string& error);

// Whether events are being written.
bool timelineOpen();

// Writes the call's event; on the first event of a thread, the thread's name before it.
// Does nothing once the timeline is closed.
void writeTimelineEvent(const FinishedCall& call);

// Ends the array and closes the file; events that come later are dropped. False with a message
// when something could not be written. Nothing happens when no timeline is open.
bool closeTimeline(std::string& error);

// ---- The pieces of a line ----

// Appends text as a JSON string with its quotes: quote, backslash and every control character
// escaped, valid UTF-8 kept, each byte that is not part of a valid UTF-8 sequence given as U+FFFD.
void appendJsonString(std::string& out, const char* text, size_t length);

// The complete event of a call, without line end: name, times in microseconds (its ticks
// converted by the scale, the start from the scale's origin), and as args the words a0 to t3 that the record shows, decoded by its type codes, and the
// result. A string argument is read through the readability check; one that cannot be read
// is shown as its address.
std::string callEventJson(const FinishedCall& call, const TickScale& scale, long pid, long tid);

// The metadata event naming a thread's track.
std::string threadNameJson(long pid, long tid, const std::string& name);
