// Call lines: one hooked call turned into its log line, with the arguments decoded by
// their type codes, and the dumps some codes add. Every line is built in a fixed buffer on
// the calling thread's stack; a pointer argument whose memory cannot be read is shown
// alone, as a null pointer is.
#pragma once

#include <stdint.h>

#include "trace/trace_records.h"

// Bytes of the buffer a call line and its dump lines are built in.
#define TRACE_CALL_LINE_BYTES 256
// Bytes of the buffer the free-memory line is built in.
#define TRACE_FREE_MEMORY_LINE_BYTES 204

// The call's flags, read afresh from the installer's record at every use: the installer
// may change them while a call is under way.
inline uint32_t readCallFlags(const TracedCall* record) {
    return __atomic_load_n(static_cast<const volatile uint32_t*>(&record->flags), __ATOMIC_RELAXED);
}

// A call's IN line, kept in the call wrapper's frame for its OUT line. When every argument
// shows the same text after the call as before it (a number, being the same word, always; a
// string when its copy is the same), the OUT line is the IN line with the time stamp (unless it
// shows the same millisecond), the marker and the result written over it: the thread's name,
// the call's name and the arguments are not formatted twice.
struct KeptCallLine {
    char line[TRACE_CALL_LINE_BYTES];
    const TracedCall* record;
    const char* name;  // the call's name as the line shows it
    uint32_t argTypes;
    int32_t argCount;
    uint32_t stampMilliseconds;  // what the time stamp shows (timestampMilliseconds)
    int32_t markerAt;            // where the phase's marker stands
    int32_t end;                 // where the arguments end; 0 while no line is kept
    int32_t textArgument;        // the string argument whose text the line shows; -1: none
    int32_t textAt;              // where that text stands
    int32_t textLength;
    int32_t textKnown;  // not 0: the text was copied without asking the system, and is compared in place
};

// Logs the call line of record's call (phase -1 before a call that is also logged after
// it, +1 after a call that was also logged before it, 0 otherwise) from its eight argument
// words, with result on a line of phase 0 or +1; then the decoder dumps. Calls on the log
// file itself log nothing.
void logCall(const TracedCall* record, int32_t phase, const TraceWord* arguments, uint32_t result);
// logCall with the line built in kept.line: a line of phase -1 stays kept there when its OUT line
// can reuse it, and a line of phase +1 reuses a line kept for the same record and arguments.
// kept.end is 0 before a call's first line.
void logCallKeeping(const TracedCall* record, int32_t phase, const TraceWord* arguments, uint32_t result,
                    KeptCallLine& kept);

// Writes the address (0x and at least eight digits) at position; unless it is 0 or its count bytes
// cannot be read, logs the line so far with ":" as a header line, then the count bytes as
// hex-dump lines from lineStart, 16 a line, and leaves the last group of 1 to 16 bytes
// (no character column, no newline) for the caller's line to go on behind. Writes nothing
// past limit, the buffer's last byte. Returns the position to go on at.
char* dumpIntoLine(char* lineStart, char* position, char* limit, TraceWord address, int32_t count);
