// Records shared between OmbrelTraceUser and the trace installer that loads it. The
// installer is built apart from the module, so these layouts follow the word model
// (docs/architecture.md, which lists them), and each record checks its offsets for both
// word sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/psptypes.h"

struct TraceState;

// One argument word of a hooked call. A 32-bit integer is zero-extended into its word, a
// 64-bit integer takes an even-odd pair of words holding its 32-bit halves (low first),
// and only a pointer fills its word whole; whatever reads a non-pointer word takes its low
// 32 bits.
typedef uintptr_t TraceWord;

// The low 32 bits of an argument word: the value of any non-pointer argument.
inline uint32_t lowWord(TraceWord word) {
    return static_cast<uint32_t>(word & 0xFFFFFFFFu);
}

// The hooked call's own function: takes the call's eight argument words and gives its
// 64-bit result.
typedef uint64_t (*TraceTarget)(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3,
                                TraceWord t0, TraceWord t1, TraceWord t2, TraceWord t3);

// Bits of TracedCall::flags.
enum TraceFlag : uint32_t {
    logBefore = 0x01,
    logAfter = 0x02,
    logFreeMemory = 0x04,
    measureStack = 0x08,
    autoFlush = 0x10,
};

// Argument type codes, one 4-bit code per argument in TracedCall::argTypes.
enum TraceArgType : uint32_t {
    argHex = 0,
    argDecimal = 1,
    argString = 2,
    argIntPointer = 3,
    argIntPairPointer = 4,
    argSizedBlock = 5,
    argBlock264 = 6,
    argBlock60 = 7,
    argBlock16 = 8,
    argBlock24 = 9,
    argBlock384 = 10,
    argSocketAddress = 11,
    argBlockSizedByNext = 12,
    argDecoderBlock = 13,
};

// One per hooked call; the installer owns and fills it, the module only reads it.
struct TracedCall {
    TraceTarget target;
    uint32_t nid;
    int32_t argCount;
    uint32_t argTypes;
    uint32_t flags;
    const char* name;
    uint32_t reserved1;
    uint32_t reserved2;
    TraceState* state;
};
static_assert(sizeof(TracedCall) == PSP_WORD_LAYOUT(0x24, 0x30), "TracedCall layout");
static_assert(offsetof(TracedCall, target) == 0x00, "target");
static_assert(offsetof(TracedCall, nid) == PSP_WORD_LAYOUT(0x04, 0x08), "nid");
static_assert(offsetof(TracedCall, argCount) == PSP_WORD_LAYOUT(0x08, 0x0C), "argCount");
static_assert(offsetof(TracedCall, argTypes) == PSP_WORD_LAYOUT(0x0C, 0x10), "argTypes");
static_assert(offsetof(TracedCall, flags) == PSP_WORD_LAYOUT(0x10, 0x14), "flags");
static_assert(offsetof(TracedCall, name) == PSP_WORD_LAYOUT(0x14, 0x18), "name");
static_assert(offsetof(TracedCall, reserved1) == PSP_WORD_LAYOUT(0x18, 0x20), "reserved1");
static_assert(offsetof(TracedCall, reserved2) == PSP_WORD_LAYOUT(0x1C, 0x24), "reserved2");
static_assert(offsetof(TracedCall, state) == PSP_WORD_LAYOUT(0x20, 0x28), "state");

// One for all hooked calls of an installer.
struct TraceState {
    int32_t logFd;
    int32_t keepLogOpen;
    char* buffer;
    int32_t bufferUsed;
    int32_t bufferSize;
    uintptr_t poolPosition;
    int32_t poolFree;
    int32_t writeDepth;
    int32_t bufferFirst;
    uint8_t* eventStart;
    uint8_t* eventWrite;
    uint8_t* eventLimit;
    uint32_t eventAreaSize;
    uint32_t startTime;
};
static_assert(sizeof(TraceState) == PSP_WORD_LAYOUT(0x38, 0x50), "TraceState layout");
static_assert(offsetof(TraceState, logFd) == 0x00, "logFd");
static_assert(offsetof(TraceState, keepLogOpen) == 0x04, "keepLogOpen");
static_assert(offsetof(TraceState, buffer) == 0x08, "buffer");
static_assert(offsetof(TraceState, bufferUsed) == PSP_WORD_LAYOUT(0x0C, 0x10), "bufferUsed");
static_assert(offsetof(TraceState, bufferSize) == PSP_WORD_LAYOUT(0x10, 0x14), "bufferSize");
static_assert(offsetof(TraceState, poolPosition) == PSP_WORD_LAYOUT(0x14, 0x18), "poolPosition");
static_assert(offsetof(TraceState, poolFree) == PSP_WORD_LAYOUT(0x18, 0x20), "poolFree");
static_assert(offsetof(TraceState, writeDepth) == PSP_WORD_LAYOUT(0x1C, 0x24), "writeDepth");
static_assert(offsetof(TraceState, bufferFirst) == PSP_WORD_LAYOUT(0x20, 0x28), "bufferFirst");
static_assert(offsetof(TraceState, eventStart) == PSP_WORD_LAYOUT(0x24, 0x30), "eventStart");
static_assert(offsetof(TraceState, eventWrite) == PSP_WORD_LAYOUT(0x28, 0x38), "eventWrite");
static_assert(offsetof(TraceState, eventLimit) == PSP_WORD_LAYOUT(0x2C, 0x40), "eventLimit");
static_assert(offsetof(TraceState, eventAreaSize) == PSP_WORD_LAYOUT(0x30, 0x48), "eventAreaSize");
static_assert(offsetof(TraceState, startTime) == PSP_WORD_LAYOUT(0x34, 0x4C), "startTime");

// The head of a pending event as it lies in the event area: the descriptor pointer (a
// word), the time, then one 32-bit register word per set bit of the descriptor's
// registerMask, then the data. The whole entry is rounded up to a whole number of words
// (on the console: the data rounded up to 4 bytes).
struct EventDescriptor;
struct PendingEvent {
    const EventDescriptor* descriptor;
    uint32_t time;
    uint32_t registers[];
};
static_assert(offsetof(PendingEvent, descriptor) == 0, "descriptor");
static_assert(offsetof(PendingEvent, time) == PSP_WORD_LAYOUT(4, 8), "time");
static_assert(offsetof(PendingEvent, registers) == PSP_WORD_LAYOUT(8, 12), "register words");

// Bytes of a pending event with this many register words and data bytes: the step to the
// next entry (in 64 bits, so that no data size can wrap it).
inline uint64_t pendingEventBytes(uint32_t registerCount, uint32_t dataSize) {
    uint64_t bytes = offsetof(PendingEvent, registers) + uint64_t{4} * registerCount + dataSize;
    return (bytes + PSP_WORD_BYTES - 1) / PSP_WORD_BYTES * PSP_WORD_BYTES;
}

struct EventDescriptor {
    const char* libraryName;
    const char* functionName;
    uint32_t reserved1;
    uint32_t registerMask;
    uint32_t reserved2[3];
    uint32_t dataSize;
};
static_assert(sizeof(EventDescriptor) == PSP_WORD_LAYOUT(32, 40), "EventDescriptor layout");
static_assert(offsetof(EventDescriptor, libraryName) == 0x00, "libraryName");
static_assert(offsetof(EventDescriptor, functionName) == PSP_WORD_LAYOUT(0x04, 0x08), "functionName");
static_assert(offsetof(EventDescriptor, reserved1) == PSP_WORD_LAYOUT(0x08, 0x10), "reserved1");
static_assert(offsetof(EventDescriptor, registerMask) == PSP_WORD_LAYOUT(0x0C, 0x14), "registerMask");
static_assert(offsetof(EventDescriptor, reserved2) == PSP_WORD_LAYOUT(0x10, 0x18), "reserved2");
static_assert(offsetof(EventDescriptor, dataSize) == PSP_WORD_LAYOUT(0x1C, 0x24), "dataSize");

// The function identifier under which the module exports traceSyscall, and the same as text
// ("0x" and eight digits) for messages. Written without a suffix, since the text is made from
// the number as written; it is unsigned all the same, as it does not fit an int.
#define TRACE_NID_TRACE_SYSCALL 0xADB83469
#define TRACE_NID_TRACE_SYSCALL_TEXT TRACE_TEXT_OF(TRACE_NID_TRACE_SYSCALL)
#define TRACE_TEXT_OF(token) TRACE_TEXT_OF_EXPANDED(token)
#define TRACE_TEXT_OF_EXPANDED(token) #token

// The entry every hooked call passes through: the call's eight argument words, the call's
// record, then three reserved words. Gives the hooked function's 64-bit result unchanged.
extern "C" uint64_t traceSyscall(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3,
                                 TraceWord t0, TraceWord t1, TraceWord t2, TraceWord t3,
                                 const TracedCall* record, TraceWord reserved1, TraceWord reserved2,
                                 TraceWord reserved3);

// ---- The module's own fixed configuration ----

// The log file the module appends to, and the installer opens and reads.
#define TRACE_LOG_FILE_NAME "ms0:/log.txt"

typedef SceUID (*TraceIoOpen)(const char* path, int flags, SceMode mode);
typedef int (*TraceIoWrite)(SceUID fd, const void* data, SceSize size);
typedef int (*TraceIoClose)(SceUID fd);

struct TraceSettings {
    int32_t logTimestamps;
    int32_t logThreadNames;
    const char* logFileName;
    const char* registerNames;
    TraceIoOpen ioOpen;
    TraceIoWrite ioWrite;
    TraceIoClose ioClose;
    int32_t stackProbeBytes;
    uint32_t stackFillPattern;
};

extern const TraceSettings traceSettings;

// Every pending event of currentState as an event line and its data's dump lines, then
// eventWrite back to eventStart; with traceSettings. Defined by the event dump
// (trace/event_dump.h has the rest of it). Every flush of the log writer starts with it, and
// the event dump writes its lines through the log writer: declared here, below both, so
// that neither includes the other.
void dumpPendingEvents();

// ---- Module variables: one each for the whole module, 0 when it is loaded ----

// The TraceState of the call that entered traceSyscall last; every operation works on it.
// Threads in hooked calls store and load it at the same time, so it moves only whole, as a
// relaxed atomic: no order is needed, since every record of an installer names the same
// TraceState, filled before the first hooked call.
extern TraceState* currentState;

inline TraceState* loadCurrentState() {
    return __atomic_load_n(&currentState, __ATOMIC_RELAXED);
}

inline void storeCurrentState(TraceState* state) {
    __atomic_store_n(&currentState, state, __ATOMIC_RELAXED);
}

// No current state, as the module is loaded (host-side tests only).
void resetCurrentState();
