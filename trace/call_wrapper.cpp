// The call wrapper. Every hooked call of the traced program passes through traceSyscall on
// its own thread, so no state of one call lives in a module variable: the arguments and
// the stack probe's reference stay in traceSyscall's own frame.
//
// The stack probe fills the stackProbeBytes below traceSyscall's frame with a pattern
// before the hooked function runs and scans them afterwards; the deepest word no longer
// holding the pattern tells how far down the call went. Fill and scan are inlined into
// traceSyscall, so that no frame of the module's own lies in the probed words while they
// are filled or scanned, and use volatile accesses, which the compiler must carry out.
#include "trace/call_wrapper.h"

#include "trace/call_line.h"
#include "trace/log_writer.h"
#include "trace/text.h"

namespace {

// The stack position just below the caller's frame: this function's own frame lies there,
// and has gone again when the caller uses the value.
__attribute__((noinline)) uintptr_t stackPositionBelowCaller() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// Fills the probed words below the calling frame with the pattern; returns the probe's top.
__attribute__((always_inline, no_sanitize_address)) inline uintptr_t fillStack() {
    uintptr_t stackTop = stackPositionBelowCaller() & ~static_cast<uintptr_t>(3);
    int32_t probeBytes = traceSettings.stackProbeBytes;
    uint32_t pattern = traceSettings.stackFillPattern;
    for (int32_t offset = 4; offset <= probeBytes; offset += 4) {
        *reinterpret_cast<volatile uint32_t*>(stackTop - offset) = pattern;
    }
    return stackTop;
}

// Logs "Stack usage <name>: 0x<usage>\n" from a buffer of its own.
void logStackUsageLine(const TracedCall* record, int32_t usage) {
    char line[204];
    char* limit = line + sizeof line - 1;
    char* position = appendString(line, limit, "Stack usage ");
    if (record->name != nullptr) {
        position = appendString(position, limit, record->name);
    }
    position = appendString(position, limit, ": ");
    position = append0xHex(position, limit, static_cast<uint32_t>(usage), 0);
    writeLine(line, position);
}

// Scans the probed words from the deepest up, clearing those that still hold the pattern,
// and logs the usage once the scan is over.
__attribute__((always_inline, no_sanitize_address)) inline void logStackUsage(const TracedCall* record,
                                                                            uintptr_t stackTop) {
    int32_t usage = 0;
    uint32_t pattern = traceSettings.stackFillPattern;
    for (int32_t offset = traceSettings.stackProbeBytes; offset >= 4; offset -= 4) {
        volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(stackTop - offset);
        if (*word != pattern) {
            usage = offset;
            break;
        }
        *word = 0;
    }
    logStackUsageLine(record, usage);
}

}  // namespace

// Not instrumented by the address sanitizer: the stack probe reads and writes the free
// stack below this frame on purpose.
extern "C" __attribute__((no_sanitize_address)) uint64_t traceSyscall(
    TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1, TraceWord t2, TraceWord t3,
    const TracedCall* record, TraceWord, TraceWord, TraceWord) {
    storeCurrentState(record->state);
    TraceWord arguments[8] = {a0, a1, a2, a3, t0, t1, t2, t3};

    // The first reading decides whether the call has two lines, marked IN and OUT.
    uint32_t firstFlags = readCallFlags(record);
    bool logsBoth = (firstFlags & logBefore) != 0 && (firstFlags & logAfter) != 0;
    KeptCallLine kept;
    kept.end = 0;
    if (firstFlags & logBefore) {
        logCallKeeping(record, logsBoth ? -1 : 0, arguments, 0, kept);
        if (readCallFlags(record) & autoFlush) {
            flushLog();
        }
    }
    // 0 while this call has not filled the probe: a scan then has nothing to measure.
    uintptr_t stackTop = 0;
    if (readCallFlags(record) & measureStack) {
        stackTop = fillStack();
    }
    uint64_t result = record->target(a0, a1, a2, a3, t0, t1, t2, t3);
    if ((readCallFlags(record) & measureStack) && stackTop != 0) {
        logStackUsage(record, stackTop);
    }
    if (readCallFlags(record) & logAfter) {
        logCallKeeping(record, logsBoth ? 1 : 0, arguments, static_cast<uint32_t>(result), kept);
    }
    if (readCallFlags(record) & autoFlush) {
        flushLog();
    }
    return result;
}

extern "C" int module_start(SceSize, void*) {
    return 0;
}

extern "C" int module_stop(SceSize, void*) {
    if (loadCurrentState() == nullptr) {
        return 0;
    }
    openLog();
    logString("OmbrelTrace - module_stop\n");
    closeLog();
    return 0;
}
