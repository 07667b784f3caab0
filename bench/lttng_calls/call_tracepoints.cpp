// The one translation unit that instantiates the "traced_call" provider's probes and its
// tracepoint definitions.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "bench/lttng_calls/call_tracepoints.h"
