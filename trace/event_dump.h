// Writes the installer's pending events to the log on every flush: dumpPendingEvents, which
// trace/trace_records.h declares, and the routines below.
#pragma once

#include <stdint.h>

#include "trace/trace_records.h"

// dumpPendingEvents under the given settings (logTimestamps and registerNames are read from
// them), so that every configuration the settings allow can be run. A call made while a dump
// is under way returns at once: the dump under way writes every entry, also those appended
// meanwhile.
void dumpPendingEventsWith(const TraceSettings* settings);
// Dump lines of count bytes at address, 16 bytes a line; address 0 or a count of 0 or less
// gives an empty line.
void hexDump(const void* address, int32_t count);

// No dump under way, as the module is loaded (host-side tests only).
void resetEventDump();
