// Instruction counts of the trace plug-in's hot paths, for valgrind's callgrind: unlike times,
// they do not move with the machine's load, so they compare a change before and after.
//
//   valgrind --tool=callgrind --collect-atstart=no --aspace-minaddr=0x50000000
//       --callgrind-out-file=counts.%p instruction_counts
//
// Each case runs its operation a fixed number of times with collection on and then dumps its
// figures under the case's name (callgrind's "desc: Trigger" line); the total of instructions
// divided by the count is the cost of one. scripts/bench.sh runs it and reads the dumps, and
// runs single cases under strace to count the system calls of one operation. Run plainly, it
// only does the work and prints the counts it used. (--aspace-minaddr keeps valgrind's own
// memory off the console's addresses.)
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_card.h"
#include "bench/trace_calls/traced_call_setup.h"
#include "trace/log_writer.h"

namespace {

using tracedcall::PathPlace;

// Warm-up before counting: first-use work (the log buffer's allocation, per-thread set-up)
// is not what one call costs.
constexpr int warmUpCalls = 2000;

void countedTracedCalls(const char* name, PathPlace place, int calls) {
    BenchCard card;
    tracedcall::Records records;
    tracedcall::onWorkerThread([&] {
        tracedcall::withPathIn(place, [&](TraceWord path) {
            for (int i = 0; i < warmUpCalls; ++i) {
                traceSyscall(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call, 0, 0, 0);
            }
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
            for (int i = 0; i < calls; ++i) {
                traceSyscall(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call, 0, 0, 0);
            }
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(name);
        });
    });
    std::printf("%s: %d calls\n", name, calls);
}

void countedThreePointerCalls(const char* name, int calls) {
    BenchCard card;
    tracedcall::Records records;
    tracedcall::HeapPointers::typesOf(records);
    tracedcall::onWorkerThread([&] {
        tracedcall::HeapPointers pointers;
        TraceWord path = pointers.pathWord();
        TraceWord words = pointers.wordsWord();
        for (int i = 0; i < warmUpCalls; ++i) {
            traceSyscall(path, words, words, 0, 0, 0, 0, 0, &records.call, 0, 0, 0);
        }
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < calls; ++i) {
            traceSyscall(path, words, words, 0, 0, 0, 0, 0, &records.call, 0, 0, 0);
        }
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(name);
    });
    std::printf("%s: %d calls\n", name, calls);
}

void countedLogWrites(const char* name, int32_t bufferFirst, int lines) {
    static const char callLine[] = "00:03.517 worker - IN  sceIoOpen 0x08A1C2D0('ms0:/abc.bin')\n";
    static_assert(sizeof callLine - 1 == 60, "a typical call line");
    BenchCard card;
    tracedcall::Records records;
    records.state.bufferFirst = bufferFirst;
    for (int i = 0; i < warmUpCalls; ++i) {
        logWrite(callLine, sizeof callLine - 1);
    }
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < lines; ++i) {
        logWrite(callLine, sizeof callLine - 1);
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("%s: %d lines\n", name, lines);
}

struct Case {
    const char* name;
    void (*run)(const char* name, int count);
    int defaultCount;
};

const Case cases[] = {
    {"logWriteBuffered", [](const char* name, int count) { countedLogWrites(name, 1, count); }, 200000},
    {"logWriteDirect", [](const char* name, int count) { countedLogWrites(name, 0, count); }, 2000},
    {"tracedCallPathInStaticData",
     [](const char* name, int count) { countedTracedCalls(name, PathPlace::staticData, count); }, 20000},
    {"tracedCallPathOnStack", [](const char* name, int count) { countedTracedCalls(name, PathPlace::stack, count); },
     20000},
    {"tracedCallPathInUserMemory",
     [](const char* name, int count) { countedTracedCalls(name, PathPlace::userMemory, count); }, 20000},
    {"tracedCallPathOnHeap", [](const char* name, int count) { countedTracedCalls(name, PathPlace::heap, count); },
     20000},
    {"tracedCallThreePointersOnHeap", countedThreePointerCalls, 20000},
};

}  // namespace

// instruction_counts [CASE [COUNT]]: every case with its default count, or one case.
int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : nullptr;
    int count = argc > 2 ? std::atoi(argv[2]) : 0;
    bool ran = false;
    for (const Case& one : cases) {
        if (only == nullptr || std::strcmp(only, one.name) == 0) {
            one.run(one.name, count > 0 ? count : one.defaultCount);
            ran = true;
        }
    }
    if (!ran) {
        std::fprintf(stderr, "no case %s\n", only);
        return 2;
    }
    return 0;
}
