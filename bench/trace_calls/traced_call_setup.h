// What the traced-call benchmark and the instruction counts share: the installer's records as
// the benchmarks hand them over (logBefore and logAfter, type codes 2, 0, 0 as sceIoOpen has
// them, buffered with bufferFirst into 64 KiB), a cheap stand-in for the hooked function, the
// places a traced program keeps its path in, and a thread of the host layer to run on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "platform/pspsysmem.h"
#include "platform/pspthreadman.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

namespace tracedcall {

const char staticPath[] = "ms0:/data/level01.bin";

// Stands in for the hooked call: cheap, so that what is measured is the tracing around it.
__attribute__((noinline)) inline uint64_t hookedOpen(TraceWord path, TraceWord flags, TraceWord mode, TraceWord,
                                                     TraceWord, TraceWord, TraceWord, TraceWord) {
    __asm__ volatile("" ::: "memory");
    return (path & 0xFF) + flags + mode;
}

// Where the traced program keeps the path it passes: in its static data, on its own stack, in
// user memory (partition 2, at the console's addresses), or on the host's heap, which the
// readability check cannot place and has to ask the kernel about.
enum class PathPlace { staticData, stack, userMemory, heap };

inline const char* placeName(PathPlace place) {
    switch (place) {
        case PathPlace::staticData: return "static data";
        case PathPlace::stack: return "stack";
        case PathPlace::userMemory: return "user memory";
        case PathPlace::heap: return "heap";
    }
    return "";
}

// The installer's records for one run: TraceState and the TracedCall of sceIoOpen.
struct Records {
    TraceState state{};
    TracedCall call{};

    Records() {
        state.logFd = -1;
        state.bufferSize = 64 * 1024;
        state.bufferFirst = 1;
        state.startTime = sceKernelGetSystemTimeLow();
        resetTraceModule();
        currentState = &state;
        call.target = hookedOpen;
        call.nid = 0x109F50BC;
        call.argCount = 3;
        call.argTypes = 0x002;
        call.flags = logBefore | logAfter;
        call.name = "sceIoOpen";
        call.state = &state;
    }
    ~Records() { resetTraceModule(); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
};

// Runs body on a thread created through the host layer and named "worker", as a traced
// program's thread would be, and waits for it to end.
inline void onWorkerThread(const std::function<void()>& body) {
    static const std::function<void()>* pending;
    pending = &body;
    SceUID thread = sceKernelCreateThread(
        "worker",
        [](SceSize, void*) -> int {
            (*pending)();
            return 0;
        },
        0x20, 0x40000, PSP_THREAD_ATTR_USER, nullptr);
    sceKernelStartThread(thread, 0, nullptr);
    hostWaitThreadsIdle(3600 * 1000);
}

// Runs body with the path in place: the stack copy lies in this function's frame, the
// user-memory copy in a block of partition 2, the heap copy in a vector's storage.
inline void withPathIn(PathPlace place, const std::function<void(TraceWord)>& body) {
    char stackPath[sizeof staticPath];
    std::memcpy(stackPath, staticPath, sizeof staticPath);
    std::vector<char> heapPath(staticPath, staticPath + sizeof staticPath);
    const char* text = staticPath;
    if (place == PathPlace::stack) {
        text = stackPath;
    } else if (place == PathPlace::heap) {
        text = heapPath.data();
    } else if (place == PathPlace::userMemory) {
        SceUID block = sceKernelAllocPartitionMemory(PSP_MEMORY_PARTITION_USER, "path", PSP_SMEM_Low,
                                                     sizeof staticPath, nullptr);
        char* inUserMemory = block < 0 ? nullptr : static_cast<char*>(sceKernelGetBlockHeadAddr(block));
        if (inUserMemory == nullptr) {
            std::fprintf(stderr, "no block of user memory for the path\n");
            std::abort();
        }
        std::memcpy(inUserMemory, staticPath, sizeof staticPath);
        text = inUserMemory;
    }
    body(reinterpret_cast<TraceWord>(text));
}

// Three pointer arguments on the host's heap, all of which the kernel copies: the path, a word
// and a pair of words (type codes 2, 3, 4). The readability check copies a line's three with
// one kernel call.
struct HeapPointers {
    std::vector<char> path{staticPath, staticPath + sizeof staticPath};
    std::vector<uint32_t> words{0x1234, 0x5678};

    // The records' call made to take the three.
    static void typesOf(Records& records) { records.call.argTypes = 0x432; }
    TraceWord pathWord() const { return reinterpret_cast<TraceWord>(path.data()); }
    TraceWord wordsWord() const { return reinterpret_cast<TraceWord>(words.data()); }
};

}  // namespace tracedcall
