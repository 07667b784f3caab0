// The LTTng-UST tracepoint provider "traced_call": the two events a hooked call records, with
// what the plug-in's IN and OUT lines carry. "in" before the call: the call's name, its three
// argument words (the path's address, flags, mode) and the path's text; "out" after it: the
// same and the result's low 32 bits, as the OUT line shows them. "result" is the lighter
// event after the call that carries the call's name and the result alone. The time is the
// event's own time stamp (LTTng's clock); the thread's id and name are the session's vtid and
// procname contexts, which lttng-ust keeps per thread.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER traced_call

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "bench/lttng_calls/call_tracepoints.h"

#if !defined(BENCH_LTTNG_CALLS_CALL_TRACEPOINTS_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define BENCH_LTTNG_CALLS_CALL_TRACEPOINTS_H

#include <lttng/tracepoint.h>
#include <stdint.h>

LTTNG_UST_TRACEPOINT_EVENT(
    traced_call, in,
    LTTNG_UST_TP_ARGS(const char*, callName, uint64_t, pathWord, uint32_t, flags, uint32_t, mode, const char*, path),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(name, callName)
        lttng_ust_field_integer_hex(uint64_t, path_address, pathWord)
        lttng_ust_field_integer_hex(uint32_t, flags, flags)
        lttng_ust_field_integer_hex(uint32_t, mode, mode)
        lttng_ust_field_string(path, path)))

LTTNG_UST_TRACEPOINT_EVENT(
    traced_call, out,
    LTTNG_UST_TP_ARGS(const char*, callName, uint64_t, pathWord, uint32_t, flags, uint32_t, mode, const char*, path,
                      uint32_t, result),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(name, callName)
        lttng_ust_field_integer_hex(uint64_t, path_address, pathWord)
        lttng_ust_field_integer_hex(uint32_t, flags, flags)
        lttng_ust_field_integer_hex(uint32_t, mode, mode)
        lttng_ust_field_string(path, path)
        lttng_ust_field_integer_hex(uint32_t, result, result)))

LTTNG_UST_TRACEPOINT_EVENT(
    traced_call, result,
    LTTNG_UST_TP_ARGS(const char*, callName, uint32_t, result),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(name, callName)
        lttng_ust_field_integer_hex(uint32_t, result, result)))

#endif

#include <lttng/tracepoint-event.h>
