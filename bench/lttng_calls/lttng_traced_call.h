// The hooked call as an LTTng-UST user traces it: an event before the call, the call through
// the installer's record, an event after it (call_tracepoints.h). Out of line, as the
// plug-in's traceSyscall is.
#pragma once

#include <stdint.h>

#include "trace/trace_records.h"

// "traced_call:in", the call, "traced_call:out" (the OUT line's fields and the result).
uint64_t lttngTracedCall(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1,
                         TraceWord t2, TraceWord t3, const TracedCall* call);

// "traced_call:in", the call, "traced_call:result" (the call's name and the result alone).
uint64_t lttngTracedCallResultOnly(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1,
                                   TraceWord t2, TraceWord t3, const TracedCall* call);

// Whether an active session records the events each of the two needs.
bool lttngRecordsTracedCall();
bool lttngRecordsTracedCallResultOnly();
