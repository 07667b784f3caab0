// The module's fixed configuration and the current state.
#include "platform/pspiofilemgr.h"
#include "trace/trace_records.h"

extern const TraceSettings traceSettings = {
    1,
    1,
    TRACE_LOG_FILE_NAME,
    "zratv0v1a0a1a2a3t0t1t2t3t4t5t6t7s0s1s2s3s4s5s6s7t8t9k0k1gpspfpra",
    sceIoOpen,
    sceIoWrite,
    sceIoClose,
    4096,
    0xABCD1234u,
};

TraceState* currentState;

void resetCurrentState() {
    currentState = 0;
}
