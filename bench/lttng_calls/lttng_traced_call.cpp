/*
 * Wraps one call through a TracedCall record between two LTTng events, and lets callers ask
 * beforehand whether a session has those events enabled, since the call itself goes ahead either
 * way.
 */
#include "bench/lttng_calls/lttng_traced_call.h"

#include "bench/lttng_calls/call_tracepoints.h"

uint64_t lttngTracedCall(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1,
                         TraceWord t2, TraceWord t3, const TracedCall* call) {
    // The string field reads up to the terminating zero, so a0 must point to readable,
    // zero-terminated text.
    const char* path = reinterpret_cast<const char*>(a0);
    lttng_ust_tracepoint(traced_call, in, call->name, a0, lowWord(a1), lowWord(a2), path);
    uint64_t result = call->target(a0, a1, a2, a3, t0, t1, t2, t3);
    // The path's text is read again here, after the target ran; only the event's result is
    // narrowed, the caller gets all 64 bits.
    lttng_ust_tracepoint(traced_call, out, call->name, a0, lowWord(a1), lowWord(a2), path, lowWord(result));
    return result;
}

uint64_t lttngTracedCallResultOnly(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1,
                                   TraceWord t2, TraceWord t3, const TracedCall* call) {
    lttng_ust_tracepoint(traced_call, in, call->name, a0, lowWord(a1), lowWord(a2), reinterpret_cast<const char*>(a0));
    uint64_t result = call->target(a0, a1, a2, a3, t0, t1, t2, t3);
    lttng_ust_tracepoint(traced_call, result, call->name, lowWord(result));
    return result;
}

bool lttngRecordsTracedCall() {
    return lttng_ust_tracepoint_enabled(traced_call, in) && lttng_ust_tracepoint_enabled(traced_call, out);
}

bool lttngRecordsTracedCallResultOnly() {
    // Both are required, as a session may enable one event without the other.
    return lttng_ust_tracepoint_enabled(traced_call, in) && lttng_ust_tracepoint_enabled(traced_call, result);
}
