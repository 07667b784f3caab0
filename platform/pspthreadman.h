// ThreadManForUser: threads, callbacks, the microsecond clock and thread status.
#pragma once

#include <stddef.h>

#include "psptypes.h"

// Holds the thread attributes, the status bits and the thread records, and declares the calls that
// use them. sceKernelCreateThread gives the id that sceKernelStartThread needs, along with the
// arguments for the entry function. Callbacks have ids of their own, and their functions run while
// a thread waits in a call such as sceKernelSleepThreadCB.
#define PSP_THREAD_ATTR_USER 0x80000000u
#define PSP_THREAD_ATTR_VFPU 0x00004000u

// Thread status words of SceKernelThreadInfo::status.
#define PSP_THREAD_RUNNING 1
// Each state is a bit of its own, so one mask can test for several: ready or waiting is 2 + 4 = 6.
#define PSP_THREAD_READY 2
#define PSP_THREAD_WAITING 4
#define PSP_THREAD_SUSPEND 8
#define PSP_THREAD_STOPPED 16

typedef int (*SceKernelThreadEntry)(SceSize argLength, void* argPointer);
typedef int (*SceKernelCallbackFunction)(int notifyCount, int notifyArg, void* common);

struct SceKernelThreadOptParam {
    SceSize size;
    SceUID stackMemoryBlock;
};

// Filled by sceKernelReferThreadStatus; the caller sets size to the record's size first
// (104 bytes on the console). The address fields (entry, stack, gpReg) are words.
struct SceKernelThreadInfo {
    SceSize size;
    char name[32];
    SceUInt attr;
    int status;
    // The fields before this end at byte 44; with 8-byte pointers the compiler skips 4 bytes,
    // which puts it at 48.
    SceKernelThreadEntry entry;
    void* stack;
    int stackSize;
    void* gpReg;
    int initPriority;
    int currentPriority;
    int waitType;
    SceUID waitId;
    int wakeupCount;
    int exitStatus;
    // Two 32-bit halves of one count. A single 64-bit field would need 8-byte alignment, but this
    // one starts at byte 84 on the console, so it would move and shift what follows.
    uint32_t runClocksLow;
    uint32_t runClocksHigh;
    SceUInt interruptPreemptCount;
    SceUInt threadPreemptCount;
    SceUInt releaseCount;
};
// With 8-byte pointers the last field ends at 124, and alignment rounds the size up to 128.
static_assert(sizeof(SceKernelThreadInfo) == PSP_WORD_LAYOUT(104, 128), "thread information record");
static_assert(offsetof(SceKernelThreadInfo, name) == 4, "name follows the size word");
static_assert(offsetof(SceKernelThreadInfo, attr) == 36, "attribute");
static_assert(offsetof(SceKernelThreadInfo, status) == 40, "status");
static_assert(offsetof(SceKernelThreadInfo, entry) == PSP_WORD_LAYOUT(44, 48), "entry");
static_assert(offsetof(SceKernelThreadInfo, stack) == PSP_WORD_LAYOUT(48, 56), "stack base");
static_assert(offsetof(SceKernelThreadInfo, stackSize) == PSP_WORD_LAYOUT(52, 64), "stack size");
static_assert(offsetof(SceKernelThreadInfo, gpReg) == PSP_WORD_LAYOUT(56, 72), "gp");
static_assert(offsetof(SceKernelThreadInfo, initPriority) == PSP_WORD_LAYOUT(60, 80), "initial priority");
static_assert(offsetof(SceKernelThreadInfo, currentPriority) == PSP_WORD_LAYOUT(64, 84), "current priority");
static_assert(offsetof(SceKernelThreadInfo, releaseCount) == PSP_WORD_LAYOUT(100, 120), "release count");

// sceKernelGetSystemTimeLow gives 32 bits of microseconds, which wrap after about 71 minutes;
// unsigned subtraction of two readings still gives the right span if it is shorter than that.
#define PSP_THREADMAN_CALLS(CALL) \
    CALL(ThreadManForUser, SceUID, sceKernelCreateThread, (const char* name, SceKernelThreadEntry entry, int initPriority, int stackSize, SceUInt attr, SceKernelThreadOptParam* option), (name, entry, initPriority, stackSize, attr, option)) \
    CALL(ThreadManForUser, int, sceKernelStartThread, (SceUID thread, SceSize argLength, void* argPointer), (thread, argLength, argPointer)) \
    CALL(ThreadManForUser, SceUID, sceKernelCreateCallback, (const char* name, SceKernelCallbackFunction function, void* common), (name, function, common)) \
    CALL(ThreadManForUser, int, sceKernelSleepThreadCB, (void), ()) \
    CALL(ThreadManForUser, int, sceKernelReferThreadStatus, (SceUID thread, SceKernelThreadInfo* info), (thread, info)) \
    CALL(ThreadManForUser, SceUID, sceKernelGetThreadId, (void), ()) \
    CALL(ThreadManForUser, SceUInt32, sceKernelGetSystemTimeLow, (void), ())

PSP_THREADMAN_CALLS(PSP_DECLARE_CALL)
