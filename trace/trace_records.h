// Records shared between OmbrelTraceUser and the trace installer that loads it. The
// installer is built apart from the module, so these layouts are fixed: every word is
// 32 bits, little-endian, and a pointer is a 32-bit address in the traced program.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/psptypes.h"

struct TraceState;

// The hooked call's own function: takes the call's eight argument words and gives its
// 64-bit result.
typedef uint64_t (*TraceTarget)(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3);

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
static_assert(sizeof(TracedCall) == 0x24, "TracedCall layout");
static_assert(offsetof(TracedCall, target) == 0x00, "target");
static_assert(offsetof(TracedCall, nid) == 0x04, "nid");
static_assert(offsetof(TracedCall, argCount) == 0x08, "argCount");
static_assert(offsetof(TracedCall, argTypes) == 0x0C, "argTypes");
static_assert(offsetof(TracedCall, flags) == 0x10, "flags");
static_assert(offsetof(TracedCall, name) == 0x14, "name");
static_assert(offsetof(TracedCall, state) == 0x20, "state");

// One for all hooked calls of an installer.
struct TraceState {
    int32_t logFd;
    int32_t keepLogOpen;
    char* buffer;
    int32_t bufferUsed;
    int32_t bufferSize;
    uint32_t poolPosition;
    int32_t poolFree;
    int32_t writeDepth;
    int32_t bufferFirst;
    uint8_t* eventStart;
    uint8_t* eventWrite;
    uint8_t* eventLimit;
    uint32_t eventAreaSize;
    uint32_t startTime;
};
static_assert(sizeof(TraceState) == 0x38, "TraceState layout");
static_assert(offsetof(TraceState, logFd) == 0x00, "logFd");
static_assert(offsetof(TraceState, keepLogOpen) == 0x04, "keepLogOpen");
static_assert(offsetof(TraceState, buffer) == 0x08, "buffer");
static_assert(offsetof(TraceState, bufferUsed) == 0x0C, "bufferUsed");
static_assert(offsetof(TraceState, bufferSize) == 0x10, "bufferSize");
static_assert(offsetof(TraceState, poolPosition) == 0x14, "poolPosition");
static_assert(offsetof(TraceState, poolFree) == 0x18, "poolFree");
static_assert(offsetof(TraceState, writeDepth) == 0x1C, "writeDepth");
static_assert(offsetof(TraceState, bufferFirst) == 0x20, "bufferFirst");
static_assert(offsetof(TraceState, eventStart) == 0x24, "eventStart");
static_assert(offsetof(TraceState, eventWrite) == 0x28, "eventWrite");
static_assert(offsetof(TraceState, eventLimit) == 0x2C, "eventLimit");
static_assert(offsetof(TraceState, eventAreaSize) == 0x30, "eventAreaSize");
static_assert(offsetof(TraceState, startTime) == 0x34, "startTime");

// The head of a pending event as it lies in the event area; the register words follow
// (one per set bit of the descriptor's registerMask), then the data rounded up to 4 bytes.
struct EventDescriptor;
struct PendingEvent {
    const EventDescriptor* descriptor;
    uint32_t time;
    uint32_t registers[];
};
static_assert(offsetof(PendingEvent, descriptor) == 0, "descriptor");
static_assert(offsetof(PendingEvent, time) == 4, "time");
static_assert(offsetof(PendingEvent, registers) == 8, "register words");

struct EventDescriptor {
    const char* libraryName;
    const char* functionName;
    uint32_t reserved1;
    uint32_t registerMask;
    uint32_t reserved2[3];
    uint32_t dataSize;
};
static_assert(sizeof(EventDescriptor) == 32, "EventDescriptor layout");
static_assert(offsetof(EventDescriptor, libraryName) == 0x00, "libraryName");
static_assert(offsetof(EventDescriptor, functionName) == 0x04, "functionName");
static_assert(offsetof(EventDescriptor, registerMask) == 0x0C, "registerMask");
static_assert(offsetof(EventDescriptor, dataSize) == 0x1C, "dataSize");

// The function identifier under which the module exports traceSyscall.
#define TRACE_NID_TRACE_SYSCALL 0xADB83469u

// The entry every hooked call passes through: the call's eight argument words, the call's
// record, then three reserved words. Gives the hooked function's 64-bit result unchanged.
extern "C" uint64_t traceSyscall(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                 uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3,
                                 const TracedCall* record, uint32_t reserved1, uint32_t reserved2,
                                 uint32_t reserved3);

// ---- The module's own fixed configuration ----

typedef SceUID (*TraceIoOpen)(const char* path, int flags, SceMode mode);
typedef int (*TraceIoWrite)(SceUID fd, const void* data, SceSize size);
typedef int (*TraceIoClose)(SceUID fd);

struct TraceSettings {
    const char* hexDigits;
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

// ---- Module variables: one each for the whole module, 0 when it is loaded ----

// The TraceState of the call that entered traceSyscall last; every operation works on it.
extern TraceState* currentState;
// The module's working copy of the pool's free area, mirrored into currentState.
extern uint32_t poolPosition;
extern int32_t poolFree;
